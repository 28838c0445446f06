// The least work a rescan of an unchanged library needs: walks the folders for bundles, stat()s
// the files that a change fingerprint looks at in each (a VST3 bundle's few paths, every file of
// an LV2 bundle, a LADSPA library), and reads the cache files into memory. Prints nothing.
//
//   floor_rescan CACHE[,CACHE...] FOLDER...

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

std::string architecture;
long statted = 0;

void statBundle (const std::string& bundle, const std::string& name)
{
    const auto contents = bundle + "/Contents";
    const auto binaries = contents + "/" + architecture;
    struct stat s {};

    for (const auto& path : { bundle, contents, binaries, binaries + "/" + name.substr (0, name.size() - 5) + ".so",
                              contents + "/Resources/moduleinfo.json", contents + "/moduleinfo.json", contents + "/Info.plist" })
        statted += stat (path.c_str(), &s) == 0 ? 1 : 0;
}

// Every file below an LV2 bundle's folder, and the folder.
void statAll (const std::string& folder)
{
    struct stat s {};
    statted += stat (folder.c_str(), &s) == 0 ? 1 : 0;
    DIR* dir = opendir (folder.c_str());

    if (dir == nullptr)
        return;

    while (const auto* entry = readdir (dir))
    {
        const std::string name = entry->d_name;

        if (name == "." || name == "..")
            continue;

        const auto path = folder + "/" + name;

        if (stat (path.c_str(), &s) == 0 && S_ISDIR (s.st_mode))
            statAll (path);
        else
            ++statted;
    }

    closedir (dir);
}

bool endsWith (const std::string& name, const char* ending)
{
    const auto n = std::char_traits<char>::length (ending);
    return name.size() > n && strcasecmp (name.c_str() + name.size() - n, ending) == 0;
}

void walk (const std::string& folder)
{
    DIR* dir = opendir (folder.c_str());

    if (dir == nullptr)
        return;

    while (const auto* entry = readdir (dir))
    {
        const std::string name = entry->d_name;

        if (name.empty() || name[0] == '.')
            continue;

        const auto path = folder + "/" + name;

        struct stat s {};

        if (endsWith (name, ".vst3"))
            statBundle (path, name);
        else if (stat (path.c_str(), &s) != 0)
            continue;
        else if (S_ISDIR (s.st_mode) && endsWith (name, ".lv2"))
            statAll (path);
        else if (S_ISDIR (s.st_mode))
            walk (path);
        else if (endsWith (name, ".so"))
            ++statted;
    }

    closedir (dir);
}

} // namespace

int main (int argc, char* argv[])
{
    if (argc < 3)
        return 2;

    utsname u {};
    uname (&u);
    architecture = std::string (u.machine) + "-linux";

    std::string cache;
    const std::string caches = argv[1];

    for (size_t at = 0; at <= caches.size();)
    {
        const auto comma = std::min (caches.find (',', at), caches.size());
        std::ifstream file (caches.substr (at, comma - at), std::ios::binary);
        cache.append (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        at = comma + 1;
    }

    for (int i = 2; i < argc; ++i)
        walk (argv[i]);

    return cache.empty() || statted == 0 ? 3 : 0;
}
