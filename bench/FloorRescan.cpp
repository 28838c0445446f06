// The least work a rescan of an unchanged library needs: walks the folders for bundles, stat()s
// the files that a change fingerprint looks at in each, and reads the cache file into memory.
// Prints nothing.
//
//   floor_rescan CACHE FOLDER...

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>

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

        if (name.size() > 5 && strcasecmp (name.c_str() + name.size() - 5, ".vst3") == 0)
            statBundle (path, name);
        else if (struct stat s {}; stat (path.c_str(), &s) == 0 && S_ISDIR (s.st_mode))
            walk (path);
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

    std::ifstream file (argv[1], std::ios::binary);
    const std::string cache { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };

    for (int i = 2; i < argc; ++i)
        walk (argv[i]);

    return cache.empty() || statted == 0 ? 3 : 0;
}
