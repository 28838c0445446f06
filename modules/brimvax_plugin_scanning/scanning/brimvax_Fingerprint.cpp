#include "brimvax_Fingerprint.h"

#include <cstdio>
#include <cstdlib>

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

   #if defined (__APPLE__)
    const auto& m = s.st_mtimespec;
   #else
    const auto& m = s.st_mtim;
   #endif

    return FileStamp { (std::int64_t) m.tv_sec * 1000000000 + (std::int64_t) m.tv_nsec, (std::int64_t) s.st_size, (std::uint64_t) s.st_ino };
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
