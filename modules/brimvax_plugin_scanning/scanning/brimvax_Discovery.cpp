#include "brimvax_Discovery.h"
#include "brimvax_Formats.h"
#include "brimvax_LoadCheck.h"
#include "brimvax_ValidUtf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

std::string homeFolder()
{
    const char* home = std::getenv ("HOME");
    return home != nullptr && *home == '/' ? home : "/";
}

std::string lastComponentOf (const std::string& path)
{
    const auto slash = path.find_last_of ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

std::string joinPath (const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string absolute (const std::string& path)
{
    if (! path.empty() && path[0] == '/')
        return path;

    std::string cwd (4096, '\0');

    if (getcwd (cwd.data(), cwd.size()) == nullptr)
        return path;

    cwd.resize (std::strlen (cwd.c_str()));
    return joinPath (cwd, path);
}

// realpath(3), or nothing when some part of the path is not there.
std::optional<std::string> realPathOf (const std::string& path)
{
    char* resolved = realpath (path.c_str(), nullptr);

    if (resolved == nullptr)
        return std::nullopt;

    std::string out (resolved);
    std::free (resolved);
    return out;
}

// An absolute path with links and ".." resolved as far as the file system has its parts: the
// real path of the longest part that is there, then the rest by name. So a folder that is gone
// is spelled as the bundles below it were when it was there.
std::string resolvedAsFarAsThere (const std::string& path, int linksLeft = 40)
{
    if (auto real = realPathOf (path))
        return *real;

    std::vector<std::string> parts;

    for (size_t at = 0; at < path.size();)
    {
        const auto next = std::min (path.find ('/', at), path.size());

        if (next > at)
            parts.push_back (path.substr (at, next - at));

        at = next + 1;
    }

    std::string done = "/";

    for (size_t i = 0; i < parts.size(); ++i)
    {
        const auto& part = parts[i];

        if (part == ".")
            continue;

        if (part == "..")
        {
            done = done == "/" ? done : done.substr (0, std::max<size_t> (done.find_last_of ('/'), 1));
            continue;
        }

        const auto next = joinPath (done, part);
        struct stat s {};

        // A link whose target is not there: its target, resolved the same way.
        if (linksLeft > 0 && lstat (next.c_str(), &s) == 0 && S_ISLNK (s.st_mode))
        {
            std::string target (4096, '\0');
            const auto n = readlink (next.c_str(), target.data(), target.size());

            if (n > 0 && (size_t) n < target.size())
            {
                target.resize ((size_t) n);
                auto rest = target[0] == '/' ? target : joinPath (done, target);

                for (size_t j = i + 1; j < parts.size(); ++j)
                    rest += "/" + parts[j];

                return resolvedAsFarAsThere (rest, linksLeft - 1);
            }
        }

        done = realPathOf (next).value_or (next);
    }

    return done;
}

} // namespace

std::string vst3BundleSpelling (const std::string& path)
{
    if (auto real = realPathOf (path); real && hasVst3BundleName (lastComponentOf (*real)))
        return *real;

    const auto slash = path.find_last_of ('/');
    const auto folder = slash == 0 ? std::string ("/") : path.substr (0, slash);
    return joinPath (resolvedAsFarAsThere (folder), path.substr (slash + 1));
}

std::string bundleSpelling (const std::string& format, const std::string& path)
{
    return format == "VST3" ? vst3BundleSpelling (path) : realPathOf (path).value_or (path);
}

namespace
{

bool isFolder (const struct stat* s)
{
    return s != nullptr && S_ISDIR (s->st_mode);
}

bool holds (const std::string& folder, const char* name, mode_t type)
{
    struct stat s {};
    return stat ((folder + "/" + name).c_str(), &s) == 0 && (s.st_mode & S_IFMT) == type;
}

// A VST3 bundle is a file or a link to nothing with a bundle name, or a folder with one that
// holds a Contents folder; a folder without it is searched like any other. An LV2 bundle is a
// folder holding a manifest.ttl, whatever its name, as the LV2 host library reads folders. A
// LADSPA library is a file (or a link to nothing) whose name ends in ".so".
bool isBundle (const std::string& format, const std::string& path, const std::string& name, const struct stat* s)
{
    if (format == "LV2")
        return isFolder (s) && holds (path, "manifest.ttl", S_IFREG);

    if (! hasBundleName (format, name))
        return false;

    if (format == "LADSPA")
        return s == nullptr || S_ISREG (s->st_mode);   // a pipe or a device would block its load

    return ! isFolder (s) || holds (path, "Contents", S_IFDIR);
}

// A folder that is another format's bundle is not searched: the binaries in an LV2 bundle are no
// LADSPA libraries, whatever their names. (One of the walk's own format was taken as a bundle.)
bool isOtherFormatsBundle (const std::string& format, const std::string& path, const std::string& name, const struct stat* s)
{
    for (const auto* other : { "LV2", "VST3" })
        if (format != other && isBundle (other, path, name, s))
            return true;

    return false;
}

// True when `path` (spelled as the walk spells folders) is one of the format's standard folders.
bool isStandardFolder (const std::string& format, const std::string& path)
{
    for (const auto& folder : standardFoldersFor (format))
        if (resolvedAsFarAsThere (folder) == path)
            return true;

    return false;
}

// True when a file exports the LADSPA entry point: only in a folder of the format's own is every
// *.so a LADSPA library; elsewhere (a folder of all formats, a plug-in's own folder of libraries)
// it may be any shared library, which is not to be loaded, nor listed as a plug-in that failed.
bool exportsLadspaEntry (const std::string& file, const std::atomic<bool>* stop)
{
    std::string problem;
    const auto object = LoadCheck::read (file, problem, nullptr, stop);
    return object && std::binary_search (object->defined.begin(), object->defined.end(), "ladspa_descriptor");
}

// The walk works on the names' bytes (readdir), not on framework strings: a name that is not
// valid UTF-8 would not survive being decoded into one.
struct Walker
{
    std::string format;
    Discovery& found;
    const std::atomic<bool>* stop = nullptr;
    std::set<std::pair<dev_t, ino_t>> visited;
    bool entryNeeded = false;   // LADSPA below a folder given that is not a standard one: see exportsLadspaEntry
    KnownFile known;            // files a cache knows, taken for what they were

    bool stopping()
    {
        if (stop != nullptr && stop->load (std::memory_order_relaxed))
            found.stopped = true;

        return found.stopped;
    }

    // `path` is spelled as Discovery spells bundles.
    void folder (const std::string& path, const struct stat& s)
    {
        if (stopping() || ! visited.insert ({ s.st_dev, s.st_ino }).second)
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
        {
            if (entry->d_name[0] != '.')
                names.emplace_back (entry->d_name);

            // A folder of a million names is read in well under a second, but not looked at whole.
            if ((names.size() & 1023) == 0 && stopping())
                break;
        }

        if (errno != 0)
            found.warnings.push_back ("cannot read all of the folder " + withValidUtf8 (path) + ": " + std::strerror (errno));

        closedir (dir);
        std::sort (names.begin(), names.end());

        for (const auto& name : names)
        {
            if (stopping())
                return;

            const auto child = joinPath (path, name);
            struct stat c {};

            if (lstat (child.c_str(), &c) != 0)
                continue;

            if (! S_ISLNK (c.st_mode))
            {
                if (isBundle (format, child, name, &c))
                    bundle (child);
                else if (S_ISDIR (c.st_mode) && ! isOtherFormatsBundle (format, child, name, &c))
                    folderNamed (child, name, c);

                continue;
            }

            // A link: what it leads to, under the spelling of where it leads.
            const bool leads = stat (child.c_str(), &c) == 0;

            if (isBundle (format, child, name, leads ? &c : nullptr))
                bundle (leads ? bundleSpelling (format, child) : child);
            else if (leads && S_ISDIR (c.st_mode) && ! isOtherFormatsBundle (format, child, name, &c))
                if (const auto real = realPathOf (child))
                    folder (*real, c);
        }
    }

    // A folder met in a folder. One with a VST3 bundle's name but no Contents is searched as any
    // other; when it holds no bundle either, it is a broken bundle, and said so.
    void folderNamed (const std::string& path, const std::string& name, const struct stat& s)
    {
        const auto before = found.bundles.size() + found.invalidNames.size();
        const bool seen = visited.count ({ s.st_dev, s.st_ino }) != 0;
        folder (path, s);

        if (format == "VST3" && ! seen && ! stopping() && hasBundleName (format, name) && found.bundles.size() + found.invalidNames.size() == before)
            found.warnings.push_back (withValidUtf8 (path) + " is not a bundle: it has no Contents folder, and holds none");
    }

    // A bundle met in a folder; `given`: the path given is the bundle itself.
    void bundle (const std::string& path, bool given = false)
    {
        if (format == "LADSPA" && entryNeeded && ! given && ! (known && known (path)) && ! exportsLadspaEntry (path, stop))
            return;

        (isValidUtf8 (path) ? found.bundles : found.invalidNames).push_back (path);
    }
};

} // namespace

bool hasVst3BundleName (const std::string& name)
{
    return hasBundleName ("VST3", name);
}

bool hasBundleName (const std::string& format, const std::string& name)
{
    const std::string ending = format == "LV2" ? ".lv2" : format == "LADSPA" ? ".so" : ".vst3";

    if (name.size() <= ending.size())
        return false;

    std::string suffix = name.substr (name.size() - ending.size());
    std::transform (suffix.begin(), suffix.end(), suffix.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return suffix == ending;
}

bool isWithin (const std::string& file, const std::string& folder)
{
    if (folder == "/")
        return ! file.empty() && file[0] == '/';

    return file.compare (0, folder.size(), folder) == 0 && (file.size() == folder.size() || file[folder.size()] == '/');
}

std::vector<std::string> standardVst3Folders()
{
   #if defined (__APPLE__)
    return { homeFolder() + "/Library/Audio/Plug-Ins/VST3", "/Library/Audio/Plug-Ins/VST3" };
   #else
    return { joinPath (homeFolder() == "/" ? "" : homeFolder(), ".vst3"), "/usr/lib/vst3", "/usr/local/lib/vst3" };
   #endif
}

Discovery findVst3Bundles (const std::vector<std::string>& paths, const std::atomic<bool>* stop)
{
    return findBundles ("VST3", paths, stop);
}

Discovery findBundles (const std::string& format, const std::vector<std::string>& paths, const std::atomic<bool>* stop, const KnownFile& known)
{
    Discovery found;
    Walker walker { format, found, stop, {}, false, known };
    const bool standard = paths.empty();

    for (const auto& given : standard ? standardFoldersFor (format) : paths)
    {
        if (walker.stopping())
            break;

        const auto path = resolvedAsFarAsThere (absolute (given));
        struct stat s {};

        if (stat (path.c_str(), &s) != 0)
        {
            found.missing.push_back ({ given, path, standard });
            continue;
        }

        if (isBundle (format, path, lastComponentOf (path), &s))
        {
            walker.bundle (bundleSpelling (format, path), true);
        }
        else if (S_ISDIR (s.st_mode))
        {
            walker.entryNeeded = ! standard && ! isStandardFolder (format, path);
            const auto before = found.bundles.size() + found.invalidNames.size();
            found.searched.push_back (path);
            walker.folder (path, s);

            // A bundle name on a folder that is not one: said, as it holds nothing either.
            if (! standard && format != "LADSPA" && hasBundleName (format, lastComponentOf (path))
                && found.bundles.size() + found.invalidNames.size() == before)
            {
                // A manifest.ttl that is there but not a regular file (a pipe, a device) is not read: it could block.
                struct stat manifest {};
                const bool otherManifest = format == "LV2" && lstat ((path + "/manifest.ttl").c_str(), &manifest) == 0;
                found.warnings.push_back (withValidUtf8 (given) + " is not a bundle ("
                                          + (format != "LV2" ? "it has no Contents folder"
                                                             : otherManifest ? "its manifest.ttl is not a regular file" : "it has no manifest.ttl")
                                          + "), and holds none");
            }
        }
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

Discovery discoverPlugins (const std::string& format, const std::vector<std::string>& paths, const std::atomic<bool>* stop,
                           const KnownFile& known)
{
    if (format != "AudioUnit")
        return findBundles (format, paths, stop, known);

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
