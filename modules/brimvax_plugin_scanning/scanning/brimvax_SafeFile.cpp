/*
 * Writes and reads files so that a reader never sees a half-written file. A save writes the whole
 * text to a fresh temporary beside the target, syncs it, renames it over the target and syncs the
 * folder. removeLeftoverTemporaries deletes the temporaries that an interrupted save left, by
 * their exact name shape. moveAside renames a file that could not be read under a new, unused
 * name, and createFolders makes the missing folders of a path.
 */
#include "brimvax_SafeFile.h"

#include "brimvax_Journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

constexpr const char* temporaryInfix = ".tmp-";
// Two %08x values from random_device give 16 lower-case hexadecimal digits, the shape
// isTemporaryNameOf checks for.
constexpr size_t temporaryDigits = 16;

// A new file beside `target` for a save to write (TARGET.tmp- and 16 hexadecimal digits): created
// exclusively (O_EXCL, so never over another file nor through a link) under a name nobody can
// foresee. Not mkstemp, which makes it
// 0600 whatever the umask: a new cache is 0644 less the umask. -1, with errno, when it cannot be.
int createTemporaryBeside (const std::string& target, std::string& temporary)
{
    std::random_device entropy;

    // Only a name clash (EEXIST) draws a new name, up to 64 times. Any other failure is returned
    // at once with its errno.
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        char suffix[32];
        std::snprintf (suffix, sizeof (suffix), "%s%08x%08x", temporaryInfix, (unsigned) entropy(), (unsigned) entropy());
        temporary = target + suffix;
        const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);

        if (fd >= 0 || errno != EEXIST)
            return fd;
    }

    return -1;
}

// True for the name of a temporary file that createTemporaryBeside makes for `targetName`.
bool isTemporaryNameOf (const std::string& name, const std::string& targetName)
{
    const auto prefix = targetName + temporaryInfix;

    // For a target named "cache.xml" the prefix "cache.xml.tmp-" has 14 characters, so a match
    // must have exactly 30 characters.
    if (name.size() != prefix.size() + temporaryDigits || name.compare (0, prefix.size(), prefix) != 0)
        return false;

    return std::all_of (name.begin() + (std::ptrdiff_t) prefix.size(), name.end(),
                        [] (char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

size_t removeLeftoverTemporaries (const std::string& target, int olderThanSeconds)
{
    const auto slash = target.find_last_of ('/');
    // "cache.xml" looks in ".", "/cache.xml" in "/", and "/a/b.xml" in "/a".
    const auto folder = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : target.substr (0, slash);
    const auto targetName = target.substr (slash == std::string::npos ? 0 : slash + 1);
    DIR* dir = opendir (folder.c_str());

    if (dir == nullptr)
        return 0;

    std::vector<std::string> leftovers;

    // Names are collected first, and the folder is closed before anything is unlinked.
    while (const auto* entry = readdir (dir))
        if (isTemporaryNameOf (entry->d_name, targetName))
            leftovers.emplace_back (folder + "/" + entry->d_name);

    closedir (dir);
    // With a positive age, a temporary written within that many seconds, such as one a running
    // save still writes, is left alone.
    const auto now = std::time (nullptr);
    size_t removed = 0;

    // Only regular files: a link or a folder of that name was not made by a save.
    for (const auto& path : leftovers)
        if (struct stat s {}; lstat (path.c_str(), &s) == 0 && S_ISREG (s.st_mode) && (olderThanSeconds <= 0 || now - s.st_mtime >= olderThanSeconds) && unlink (path.c_str()) == 0)
            ++removed;

    return removed;
}

std::string moveAside (const std::string& path)
{
    // The stem holds the time to the second. When that name is taken, -2, -3 and so on are added.
    const auto stem = path + ".corrupt-" + juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S").toStdString();
    auto aside = stem;
    struct stat s {};

    // lstat counts a link of that name as taken, so rename never replaces it.
    for (int n = 2; lstat (aside.c_str(), &s) == 0; ++n)
        aside = stem + "-" + std::to_string (n);

    if (rename (path.c_str(), aside.c_str()) != 0)
        return "it cannot be moved aside to " + aside + ": " + std::strerror (errno);

    return "moved aside to " + aside;
}

bool readRegularFile (const std::string& path, std::string& text, std::string& why)
{
    const int fd = openRegularFile (path, O_RDONLY, 0, why);

    if (fd < 0)
        return false;

    char buffer[65536];
    ssize_t n = 0;

    // Reading goes on while read returns data or is interrupted by a signal. It ends on 0 (end of
    // file) or on another error. The text is appended to and not cleared first.
    while ((n = read (fd, buffer, sizeof (buffer))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append (buffer, (size_t) n);

    if (n < 0)
        why = std::strerror (errno);

    close (fd);
    return n == 0;
}

bool replaceFileWhole (const std::string& target, const std::string& text, const std::string& what, std::string& error)
{
    const auto folder = juce::File (juce::String::fromUTF8 (target.c_str())).getParentDirectory().getFullPathName().toStdString();

    if (! createFolders (folder, error))
        return false;

    // Only a regular file is replaced: a link stays, and so does the file it points to.
    struct stat existing {};
    // lstat sees a link as a link, so a link at the target is refused below and not followed.
    const bool replacing = lstat (target.c_str(), &existing) == 0;

    if (replacing && ! S_ISREG (existing.st_mode))
    {
        error = "cannot write " + what + " " + target + ": it is " + describeNonRegular (target, existing) + ", not a regular file, and is not replaced";
        return false;
    }

    std::string temporary;
    const int fd = createTemporaryBeside (target, temporary);
    // failure holds the first errno, and each later step runs only while it is still 0.
    int failure = fd < 0 ? errno : 0;

    // A new temporary is 0644 less the umask. When replacing, the old file's permission bits,
    // including setuid, setgid and sticky, are carried over.
    if (failure == 0 && replacing && fchmod (fd, existing.st_mode & 07777) != 0)
        failure = errno;

    // Short writes go on from where they stopped. A write that returns 0 counts as EIO, so the
    // loop cannot spin.
    for (size_t done = 0; failure == 0 && done < text.size();)
    {
        const auto n = write (fd, text.data() + done, text.size() - done);

        if (n > 0)
            done += (size_t) n;
        else if (n == 0 || errno != EINTR)
            failure = n == 0 ? EIO : errno;
    }

    if (failure == 0 && fsync (fd) != 0)
        failure = errno;

    // A close error is reported only when no step before it failed.
    if (fd >= 0 && close (fd) != 0 && failure == 0)
        failure = errno;

    // The rename puts the whole new text in place of the target in one step, within the same
    // folder.
    const bool renamed = failure == 0 && rename (temporary.c_str(), target.c_str()) == 0;

    if (failure == 0 && ! renamed)
        failure = errno;

    if (failure == 0 && ! syncFolder (folder))
        failure = errno;

    if (failure != 0)
    {
        error = "cannot write " + what + " " + target + ": " + std::strerror (failure);

        // After a successful rename the temporary is the target, so it is removed only when it was
        // made and not renamed.
        if (fd >= 0 && ! renamed)
            unlink (temporary.c_str());

        return false;
    }

    return true;
}

namespace
{

// 0, or the errno of the first folder that cannot be made.
int makeFolders (const std::string& folder)
{
    struct stat s {};

    // stat follows links, so a link to a folder counts as an existing folder. Any other existing
    // file gives ENOTDIR.
    if (::stat (folder.c_str(), &s) == 0)
        return S_ISDIR (s.st_mode) ? 0 : ENOTDIR;

    // Trailing slashes are skipped: for "/a/b/" the last non-slash is at index 3, the slash before
    // it is at 2, and the parent is "/a".
    const auto last = folder.find_last_not_of ('/');
    const auto slash = last == std::string::npos ? std::string::npos : folder.rfind ('/', last);

    // A slash at index 0 means the parent is the root, which is not made.
    if (slash != std::string::npos && slash > 0)
        if (const int error = makeFolders (folder.substr (0, slash)); error != 0)
            return error;

    // EEXIST is tolerated, since another process may make the folder between the stat and the
    // mkdir.
    return mkdir (folder.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

} // namespace

bool createFolders (const std::string& folder, std::string& error, const std::string& what)
{
    // An empty folder, as for a target with no parent, needs nothing made.
    if (folder.empty())
        return true;

    if (const int failure = makeFolders (folder); failure != 0)
    {
        error = "cannot create " + what + " " + folder + ": " + std::strerror (failure);
        return false;
    }

    return true;
}

} // namespace brimvax
