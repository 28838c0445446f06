#include "brimvax_Discovery.h"
#include "brimvax_ValidUtf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

bool endsWithVst3 (const std::string& name)
{
    if (name.size() < 5)
        return false;

    std::string suffix = name.substr (name.size() - 5);
    std::transform (suffix.begin(), suffix.end(), suffix.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return suffix == ".vst3";
}

std::string homeFolder()
{
    const char* home = std::getenv ("HOME");
    return home != nullptr && *home == '/' ? home : "/";
}

// The walk works on the names' bytes (readdir), not on framework strings: a name that is not
// valid UTF-8 would not survive being decoded into one.
struct Walker
{
    Discovery& found;
    std::set<std::pair<dev_t, ino_t>> visited;

    void folder (const std::string& path)
    {
        struct stat s {};

        if (stat (path.c_str(), &s) != 0 || ! visited.insert ({ s.st_dev, s.st_ino }).second)
            return;

        DIR* dir = opendir (path.c_str());

        if (dir == nullptr)
        {
            found.warnings.push_back ("cannot read the folder " + withValidUtf8 (path) + ": " + std::strerror (errno));
            return;
        }

        std::vector<std::string> names;
        errno = 0;

        while (const auto* entry = readdir (dir))
            if (entry->d_name[0] != '.')
                names.emplace_back (entry->d_name);

        if (errno != 0)
            found.warnings.push_back ("cannot read all of the folder " + withValidUtf8 (path) + ": " + std::strerror (errno));

        closedir (dir);
        std::sort (names.begin(), names.end());

        for (const auto& name : names)
        {
            const auto child = path == "/" ? "/" + name : path + "/" + name;

            if (endsWithVst3 (name))
                bundle (child);
            else if (struct stat c {}; stat (child.c_str(), &c) == 0 && S_ISDIR (c.st_mode))
                folder (child);
        }
    }

    void bundle (const std::string& path)
    {
        (isValidUtf8 (path) ? found.bundles : found.invalidNames).push_back (path);
    }
};

std::string absolute (const std::string& path)
{
    if (! path.empty() && path[0] == '/')
        return path;

    std::string cwd (4096, '\0');

    if (getcwd (cwd.data(), cwd.size()) == nullptr)
        return path;

    cwd.resize (std::strlen (cwd.c_str()));
    return (cwd == "/" ? "" : cwd) + "/" + path;
}

// Drops trailing slashes and "." components, so that one bundle has one spelling.
std::string tidy (std::string path)
{
    for (size_t at; (at = path.find ("/./")) != std::string::npos;)
        path.erase (at, 2);

    for (size_t at; (at = path.find ("//")) != std::string::npos;)
        path.erase (at, 1);

    while (path.size() > 1 && (path.back() == '/' || (path.size() >= 2 && path.compare (path.size() - 2, 2, "/.") == 0)))
        path.erase (path.size() - (path.back() == '/' ? 1 : 2));

    return path.empty() ? "/" : path;
}

} // namespace

std::vector<std::string> standardVst3Folders()
{
   #if defined (__APPLE__)
    return { homeFolder() + "/Library/Audio/Plug-Ins/VST3", "/Library/Audio/Plug-Ins/VST3" };
   #else
    return { tidy (homeFolder() + "/.vst3"), "/usr/lib/vst3", "/usr/local/lib/vst3" };
   #endif
}

Discovery findVst3Bundles (const std::vector<std::string>& paths)
{
    Discovery found;
    Walker walker { found, {} };
    const bool standard = paths.empty();

    for (const auto& given : standard ? standardVst3Folders() : paths)
    {
        const auto path = tidy (absolute (given));
        struct stat s {};

        if (stat (path.c_str(), &s) != 0)
        {
            if (! standard)
            {
                found.usageError = "no such bundle or folder: " + withValidUtf8 (given);
                return found;
            }

            continue;
        }

        const auto slash = path.find_last_of ('/');

        if (endsWithVst3 (path.substr (slash + 1)))
            walker.bundle (path);
        else if (S_ISDIR (s.st_mode))
            walker.folder (path);
        else
        {
            found.usageError = "not a bundle or folder: " + withValidUtf8 (given);
            return found;
        }
    }

    for (auto* list : { &found.bundles, &found.invalidNames })
    {
        std::sort (list->begin(), list->end());
        list->erase (std::unique (list->begin(), list->end()), list->end());
    }

    return found;
}

Discovery discoverPlugins (const std::string& format, const std::vector<std::string>& paths)
{
    if (format != "AudioUnit")
        return findVst3Bundles (paths);

    Discovery found;
   #if JUCE_PLUGINHOST_AU && JUCE_MAC
    juce::AudioUnitPluginFormat audioUnits;
    for (const auto& id : audioUnits.searchPathsForPlugins ({}, true, false))
        found.bundles.push_back (id.toStdString());
   #else
    found.usageError = "this platform has no Audio Unit support";
   #endif
    return found;
}

} // namespace brimvax
