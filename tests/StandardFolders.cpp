#include "StandardFolders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <glob.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

bool isFolder (const std::string& path)
{
    struct stat s {};
    return stat (path.c_str(), &s) == 0 && S_ISDIR (s.st_mode);
}

bool writeText (const std::string& file, const std::string& text)
{
    std::ofstream out (file);
    out << text;
    out.close();
    return ! out.fail();
}

std::string failed (const std::string& what)
{
    return what + ": " + std::strerror (errno);
}

// Into a user namespace of its own, where this user is itself and holds the capabilities that
// mounting needs, in this namespace alone.
std::string enterUserNamespace()
{
    const auto uid = std::to_string (getuid()), gid = std::to_string (getgid());

    if (unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failed ("not root, and no user namespace can be made");

    if (! writeText ("/proc/self/setgroups", "deny") || ! writeText ("/proc/self/uid_map", uid + " " + uid + " 1\n")
        || ! writeText ("/proc/self/gid_map", gid + " " + gid + " 1\n"))
        return "not root, and the user namespace's identities could not be set";

    return {};
}

// The capabilities the user namespace gave, which would let this process read and write what
// its user cannot outside it.
void dropCapabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    syscall (SYS_capset, &header, data);
}

} // namespace

std::vector<std::string> standardPluginFolders()
{
    std::vector<std::string> bases { "/usr/lib", "/usr/local/lib", "/usr/lib64", "/usr/local/lib64" };
    glob_t multiarch {};

    if (glob ("/usr/lib/*-linux-gnu*", GLOB_ONLYDIR, nullptr, &multiarch) == 0)
        for (size_t i = 0; i < multiarch.gl_pathc; ++i)
            bases.emplace_back (multiarch.gl_pathv[i]);

    globfree (&multiarch);
    std::vector<std::string> folders;

    for (const auto& base : bases)
        for (const auto* format : { "lv2", "ladspa", "vst3" })
            folders.push_back (base + "/" + format);

    if (const char* home = std::getenv ("HOME"); home != nullptr && *home == '/')
        for (const auto* format : { "/.lv2", "/.ladspa", "/.vst3" })
            folders.push_back (std::string (home) + format);

    return folders;
}

std::string hideStandardPluginFolders()
{
    unsetenv ("LV2_PATH");
    unsetenv ("LADSPA_PATH");

    const bool root = geteuid() == 0;
    std::string notHidden;

    if (root)
        notHidden = unshare (CLONE_NEWNS) == 0 ? std::string() : failed ("no mount namespace could be made");
    else
        notHidden = enterUserNamespace();

    // The mounts below stay in this namespace: none reaches the machine's.
    if (notHidden.empty() && mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        notHidden = failed ("the mounts could not be made private");

    char emptyName[] = "/tmp/brimvax-no-plug-ins-XXXXXX";

    if (notHidden.empty() && mkdtemp (emptyName) == nullptr)
        notHidden = failed ("no empty folder could be made");

    if (notHidden.empty())
    {
        for (const auto& folder : standardPluginFolders())
        {
            if (! isFolder (folder))
                continue;

            // Read-only as well, so that no test writes into the machine's folders either.
            if (mount (emptyName, folder.c_str(), nullptr, MS_BIND, nullptr) != 0
                || mount (nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            {
                notHidden = failed ("cannot mount an empty folder over " + folder);
                break;
            }
        }

        // The mounts keep the folder they show; its name is not needed.
        rmdir (emptyName);
    }

    if (! root)
        dropCapabilities();

    return notHidden;
}
