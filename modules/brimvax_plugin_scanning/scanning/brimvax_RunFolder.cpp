#include "brimvax_RunFolder.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <filesystem>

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

} // namespace

RunFolder::RunFolder()
{
    const char* base = std::getenv ("TMPDIR");
    std::string pattern = std::string (base != nullptr && *base == '/' ? base : "/tmp") + "/brimvax-lv2-XXXXXX";

    if (mkdtemp (pattern.data()) != nullptr)
        path = pattern;
}

RunFolder::~RunFolder()
{
    if (path.empty())
        return;

    const juce::File folder (juce::String::fromUTF8 (path.c_str()));

    if (folder.deleteRecursively (false) || ! folder.isDirectory())
        return;

    makeRemovable (path);
    folder.deleteRecursively (false);
}

} // namespace brimvax
