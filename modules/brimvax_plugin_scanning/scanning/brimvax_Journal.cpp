#include "brimvax_Journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

constexpr std::string_view journalTag = "BRIMVAX-JOURNAL ";
constexpr size_t largestJournalPayload = 1u << 30;

// FNV-1a, 64 bits: JUCE's core offers no checksum over bytes, and a torn or zero-filled record
// needs only to be told apart from a whole one, not defended against a forger.
std::uint64_t journalChecksum (std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ull;

    for (const auto c : bytes)
    {
        hash ^= (unsigned char) c;
        hash *= 1099511628211ull;
    }

    return hash;
}

std::string journalHeader (size_t length, std::uint64_t checksum)
{
    char header[64];
    std::snprintf (header, sizeof (header), "%s%zu %016llx\n", journalTag.data(), length, (unsigned long long) checksum);
    return header;
}

// Flushes a file's data to the disk itself (macOS has no fdatasync, and its fsync stops at the
// drive's cache).
bool flushData (int fd)
{
   #if defined (__APPLE__)
    return fcntl (fd, F_FULLFSYNC) == 0 || fsync (fd) == 0;
   #else
    return fdatasync (fd) == 0;
   #endif
}

bool syncFolderOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return syncFolder (slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : path.substr (0, slash));
}

} // namespace

bool syncFolder (const std::string& folder)
{
    const int fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (fd < 0)
        return false;

    const bool synced = fsync (fd) == 0;
    close (fd);
    return synced;
}

std::string journalRecord (std::string_view payload)
{
    auto record = journalHeader (payload.size(), journalChecksum (payload));
    record.append (payload);
    record += '\n';
    return record;
}

JournalContents readJournalRecords (std::string_view bytes)
{
    JournalContents contents;
    size_t at = 0;

    for (;;)
    {
        const auto rest = bytes.substr (at);
        const auto newline = rest.find ('\n');

        if (rest.substr (0, journalTag.size()) != journalTag || newline == std::string_view::npos || newline > 64)
            break;

        // The header must be exactly what journalRecord writes for this length and checksum.
        const auto header = rest.substr (0, newline + 1);
        size_t length = 0;

        if (std::sscanf (std::string (header).c_str() + journalTag.size(), "%zu", &length) != 1 || length > largestJournalPayload
            || rest.size() < header.size() + length + 1 || rest[header.size() + length] != '\n')
            break;

        const auto payload = rest.substr (header.size(), length);

        if (journalHeader (length, journalChecksum (payload)) != header)
            break;

        contents.payloads.emplace_back (payload);
        at += header.size() + length + 1;
        contents.wholeBytes = at;
    }

    return contents;
}

bool readJournal (const std::string& path, JournalContents& contents, std::string& error)
{
    contents = {};
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
    {
        if (errno == ENOENT)
            return true;

        error = "cannot read the journal " + path + ": " + std::strerror (errno);
        return false;
    }

    std::string bytes;
    char buffer[65536];
    ssize_t n = 0;

    while ((n = read (fd, buffer, sizeof (buffer))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            bytes.append (buffer, (size_t) n);

    const int readError = n < 0 ? errno : 0;
    close (fd);

    if (readError != 0)
    {
        error = "cannot read the journal " + path + ": " + std::strerror (readError);
        return false;
    }

    contents = readJournalRecords (bytes);
    return true;
}

JournalFile::~JournalFile()
{
    if (fd >= 0)
        close (fd);
}

bool JournalFile::open (const std::string& file, mode_t mode, std::string& error)
{
    path = file;
    JournalContents existing;

    if (! readJournal (path, existing, error))
        return false;

    fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);

    if (fd < 0 || ftruncate (fd, (off_t) existing.wholeBytes) != 0 || lseek (fd, 0, SEEK_END) < 0
        || ! flushData (fd) || ! syncFolderOf (path))
    {
        error = "cannot write the journal " + path + ": " + std::strerror (errno);

        if (fd >= 0)
            close (fd);

        fd = -1;
        return false;
    }

    end = (off_t) existing.wholeBytes;
    return true;
}

bool JournalFile::append (std::string_view bytes, std::string& error)
{
    if (fd < 0)
    {
        error = "the journal " + path + " is not open";
        return false;
    }

    // One write() for all the bytes; a short one (a full disk) is finished with more, and if
    // that fails too the file is cut back, so that no torn record stays in front of later ones.
    size_t done = 0;

    while (done < bytes.size())
    {
        const auto n = write (fd, bytes.data() + done, bytes.size() - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        done += (size_t) n;
    }

    if (done == bytes.size())
    {
        end += (off_t) bytes.size();
        return true;
    }

    error = "cannot write the journal " + path + ": " + std::strerror (errno);

    if (ftruncate (fd, end) == 0)
        lseek (fd, end, SEEK_SET);

    return false;
}

bool JournalFile::flush (std::string& error)
{
    if (fd >= 0 && flushData (fd))
        return true;

    error = "cannot write the journal " + path + ": " + std::strerror (fd < 0 ? EBADF : errno);
    return false;
}

} // namespace brimvax
