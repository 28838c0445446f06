#include "brimvax_RunFolder.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

// The most entries looked at to make a run's folders removable: what the plug-in left there is
// not walked without a bound.
constexpr size_t maxEntriesMadeRemovable = 100000;

// Gives the owner (this process: it made the folder) every right on each folder below `top`, links
// not followed, so that a folder that plug-in code left unreadable or closed can be emptied. The
// folders are kept in a list rather than walked by recursion, as they may nest without a bound.
void makeRemovable (const std::filesystem::path& top)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> folders { top };
    size_t seen = 0;

    while (! folders.empty() && seen < maxEntriesMadeRemovable)
    {
        const auto folder = std::move (folders.back());
        folders.pop_back();

        std::error_code error;
        fs::permissions (folder, fs::perms::owner_all, fs::perm_options::add, error);

        for (fs::directory_iterator entry (folder, error), end; ! error && entry != end && seen < maxEntriesMadeRemovable; entry.increment (error), ++seen)
        {
            std::error_code typeError;

            if (entry->symlink_status (typeError).type() == fs::file_type::directory)
                folders.push_back (entry->path());
        }
    }
}

constexpr std::string_view namePrefix = "brimvax-lv2-";

std::string temporaryBase()
{
    const char* base = std::getenv ("TMPDIR");
    return base != nullptr && *base == '/' ? base : "/tmp";
}

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat): with the pid,
// it tells a process from a later one given the same pid. Nothing when there is no such process.
// Where there is no /proc, 0 for any process that exists.
std::optional<unsigned long long> startTimeOf (pid_t pid)
{
   #if defined (__linux__)
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::string text;

    if (! std::getline (in, text))
        return {};

    const auto nameEnd = text.rfind (')');

    if (nameEnd == std::string::npos)
        return {};

    std::istringstream fields (text.substr (nameEnd + 1));
    std::string field;

    for (int n = 3; n < 22 && fields >> field; ++n) {}

    unsigned long long start = 0;
    return fields >> start ? std::optional (start) : std::nullopt;
   #else
    return kill (pid, 0) == 0 || errno == EPERM ? std::optional (0ULL) : std::nullopt;
   #endif
}

// The pid and start time of a run folder's name; nothing when it is not one of these names.
std::optional<std::pair<pid_t, unsigned long long>> ownerOf (std::string_view name)
{
    if (name.substr (0, namePrefix.size()) != namePrefix)
        return {};

    name.remove_prefix (namePrefix.size());
    unsigned long long numbers[2] {};

    for (auto& number : numbers)
    {
        size_t digits = 0;

        while (digits < name.size() && digits < 19 && name[digits] >= '0' && name[digits] <= '9')
            number = number * 10 + (unsigned long long) (name[digits++] - '0');

        if (digits == 0 || digits >= name.size() || name[digits] != '-')
            return {};

        name.remove_prefix (digits + 1);
    }

    if (numbers[0] == 0 || numbers[0] > (unsigned long long) INT32_MAX)
        return {};

    return std::pair { (pid_t) numbers[0], numbers[1] };
}

void removeFolder (const std::string& path)
{
    const juce::File folder (juce::String::fromUTF8 (path.c_str()));

    if (folder.deleteRecursively (false) || ! folder.isDirectory())
        return;

    makeRemovable (path);
    folder.deleteRecursively (false);
}

} // namespace

size_t removeLeftoverRunFolders()
{
    // Without a start time of its own (no /proc), no process's can be read either: nothing is
    // taken for left.
    if (! startTimeOf (getpid()))
        return 0;

    const auto base = temporaryBase();
    DIR* folder = opendir (base.c_str());

    if (folder == nullptr)
        return 0;

    std::vector<std::string> leftovers;

    while (const auto* entry = readdir (folder))
    {
        const auto owner = ownerOf (entry->d_name);

        if (! owner || startTimeOf (owner->first) == owner->second)
            continue;

        // Only a folder of this user's, never one that a link stands for.
        const auto path = base + "/" + entry->d_name;
        struct stat s {};

        if (lstat (path.c_str(), &s) == 0 && S_ISDIR (s.st_mode) && s.st_uid == geteuid())
            leftovers.push_back (path);
    }

    closedir (folder);

    for (const auto& path : leftovers)
        removeFolder (path);

    return leftovers.size();
}

RunFolder::RunFolder()
{
    const auto start = startTimeOf (getpid()).value_or (0);
    std::string pattern = temporaryBase() + "/" + std::string (namePrefix) + std::to_string (getpid()) + "-" + std::to_string (start) + "-XXXXXX";

    if (mkdtemp (pattern.data()) != nullptr)
        path = pattern;
}

RunFolder::~RunFolder()
{
    if (! path.empty())
        removeFolder (path);
}

} // namespace brimvax
