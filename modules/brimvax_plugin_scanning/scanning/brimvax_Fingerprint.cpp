#include "brimvax_Fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace brimvax
{

namespace
{

// The folder that holds the module binary, as JUCE's VST3 host looks for it.
const std::string& architectureFolder()
{
   #if JUCE_MAC || defined (__APPLE__)
    static const std::string folder = "MacOS";
   #else
    static const std::string folder = []
    {
        utsname u {};
        return uname (&u) == 0 ? std::string (u.machine) + "-linux" : std::string ("unknown-linux");
    }();
   #endif
    return folder;
}

FileStamp stampFrom (const struct stat& s)
{
   #if defined (__APPLE__)
    const auto& m = s.st_mtimespec;
   #else
    const auto& m = s.st_mtim;
   #endif

    return { (std::int64_t) m.tv_sec * 1000000000 + (std::int64_t) m.tv_nsec, (std::int64_t) s.st_size, (std::uint64_t) s.st_ino };
}

// An LV2 bundle's files, every one below its folder, as one stamp: the newest modification time,
// the sizes summed, and in place of an inode a hash (FNV-1a) of every file's relative name,
// stamp and inode, so that a file added, removed, renamed or replaced changes it. Links are
// followed (the Turtle may name files through them), but no folder is entered twice, so a link
// back into the bundle adds nothing. Bounded: past maximumEntries files and folders in all, or
// deeper than maximumDepth, nothing more is looked at, which is enough for a fingerprint that is
// not a proof; the bundle's files are the plug-in's to name, and this is taken at every run.
FileStamp folderStamp (const std::string& folder)
{
    constexpr size_t maximumEntries = 10000;
    constexpr int maximumDepth = 8;

    FileStamp total;
    std::uint64_t hash = 1469598103934665603ull;
    size_t entries = 0;
    std::set<std::pair<dev_t, ino_t>> entered;

    const auto mix = [&hash] (const void* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ static_cast<const unsigned char*> (data)[i]) * 1099511628211ull;
    };

    const auto walk = [&] (const auto& self, const std::string& path, const struct stat& here, const std::string& relative, int depth) -> void
    {
        if (! entered.insert ({ here.st_dev, here.st_ino }).second)
            return;

        DIR* dir = opendir (path.c_str());

        if (dir == nullptr)
            return;

        std::vector<std::string> names;

        while (const auto* entry = readdir (dir))
        {
            if (std::string_view (entry->d_name) != "." && std::string_view (entry->d_name) != "..")
                names.emplace_back (entry->d_name);

            if (entries + names.size() >= maximumEntries)
                break;
        }

        closedir (dir);
        std::sort (names.begin(), names.end());

        for (const auto& name : names)
        {
            if (++entries > maximumEntries)
                return;

            const auto child = path + "/" + name;
            struct stat s {};

            if (::stat (child.c_str(), &s) != 0)
                continue;

            if (S_ISDIR (s.st_mode))
            {
                if (depth < maximumDepth)
                    self (self, child, s, relative + name + "/", depth + 1);

                continue;
            }

            const auto stamp = stampFrom (s);
            const auto relativeName = relative + name;
            mix (relativeName.data(), relativeName.size() + 1);
            mix (&stamp.modifiedNs, sizeof (stamp.modifiedNs));
            mix (&stamp.size, sizeof (stamp.size));
            mix (&stamp.inode, sizeof (stamp.inode));
            total.modifiedNs = std::max (total.modifiedNs, stamp.modifiedNs);
            total.size += stamp.size;
        }
    };

    struct stat root {};

    if (::stat (folder.c_str(), &root) == 0 && S_ISDIR (root.st_mode))
        walk (walk, folder, root, {}, 0);

    total.inode = hash;
    return total;
}

} // namespace

std::string folderOfPath (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : path.substr (0, slash);
}

std::optional<FileStamp> stampOf (const std::string& path)
{
    struct stat s {};

    if (::stat (path.c_str(), &s) != 0)
        return std::nullopt;

    return stampFrom (s);
}

std::array<std::string, Fingerprint::numParts> fingerprintPaths (const std::string& bundle)
{
    auto name = bundle;

    while (name.size() > 1 && name.back() == '/')
        name.pop_back();

    const auto slash = name.rfind ('/');
    const auto folder = name;
    name = slash == std::string::npos ? name : name.substr (slash + 1);

    // The binary is named after the bundle without its extension (the part after the last dot).
    if (const auto dot = name.rfind ('.'); dot != std::string::npos && dot > 0)
        name.resize (dot);

    const auto contents = folder + "/Contents";
    const auto architecture = contents + "/" + architectureFolder();

   #if JUCE_MAC || defined (__APPLE__)
    const auto binary = architecture + "/" + name;
   #else
    const auto binary = architecture + "/" + name + ".so";
   #endif

    return { folder, contents, architecture, binary, contents + "/Resources/moduleinfo.json",
             contents + "/moduleinfo.json", contents + "/Info.plist" };
}

Fingerprint fingerprintOf (const std::string& format, const std::string& fileOrIdentifier)
{
    Fingerprint f;

    if (format == "LADSPA")
    {
        f.parts[Fingerprint::bundle] = f.parts[Fingerprint::binary] = stampOf (fileOrIdentifier);
        return f;
    }

    if (format == "LV2")
    {
        if ((f.parts[Fingerprint::bundle] = stampOf (fileOrIdentifier)))
            f.parts[Fingerprint::binary] = folderStamp (fileOrIdentifier);

        return f;
    }

    if (format != "VST3")
        return f;

    const auto paths = fingerprintPaths (fileOrIdentifier);

    for (size_t i = 0; i < paths.size(); ++i)
        f.parts[i] = stampOf (paths[i]);

    return f;
}

std::string Fingerprint::toText() const
{
    std::string text = "1";

    for (const auto& p : parts)
    {
        if (! p)
        {
            text += " -";
            continue;
        }

        char part[80];
        std::snprintf (part, sizeof (part), " %lld,%lld,%llu", (long long) p->modifiedNs, (long long) p->size, (unsigned long long) p->inode);
        text += part;
    }

    return text;
}

std::optional<Fingerprint> Fingerprint::fromText (const std::string& text)
{
    if (text.rfind ("1", 0) != 0)
        return std::nullopt;

    Fingerprint f;
    const char* at = text.c_str() + 1;

    for (auto& p : f.parts)
    {
        if (*at++ != ' ')
            return std::nullopt;

        if (at[0] == '-' && (at[1] == ' ' || at[1] == '\0'))   // absent; a time before 1970 is a number
        {
            ++at;
            continue;
        }

        char* end = nullptr;
        FileStamp s;
        s.modifiedNs = std::strtoll (at, &end, 10);
        if (end == at || *end != ',')
            return std::nullopt;

        at = end + 1;
        s.size = std::strtoll (at, &end, 10);
        if (end == at || *end != ',')
            return std::nullopt;

        at = end + 1;
        s.inode = std::strtoull (at, &end, 10);
        if (end == at)
            return std::nullopt;

        at = end;
        p = s;
    }

    return *at == '\0' ? std::optional<Fingerprint> (f) : std::nullopt;
}

} // namespace brimvax
