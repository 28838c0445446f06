#include "brimvax_Journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

constexpr std::string_view journalTag = "BRIMVAX-JOURNAL ";
constexpr size_t longestJournalHeader = 65;   // the tag, the length, the checksum and the newline, with room

// A record holds what one bundle's scan left: the descriptions of one report, which the report
// reader bounds at 64 MiB, re-encoded, or a failure with two 4 KiB tails. No real run writes a
// record of four times that, and reading a record allocates at most this much.
constexpr size_t largestJournalPayload = 256u << 20;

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

namespace
{

struct RecordHeader
{
    size_t size = 0;     // of the header line, with its newline
    size_t length = 0;   // of the payload it announces
};

// The header line at the start of `bytes`, if it has the form journalRecord writes and announces
// a payload no real record exceeds.
std::optional<RecordHeader> recordHeaderAt (std::string_view bytes)
{
    const auto newline = bytes.find ('\n');

    if (bytes.substr (0, journalTag.size()) != journalTag || newline == std::string_view::npos || newline >= longestJournalHeader)
        return std::nullopt;

    size_t length = 0;

    if (std::sscanf (std::string (bytes.substr (0, newline)).c_str() + journalTag.size(), "%zu", &length) != 1
        || length > largestJournalPayload)
        return std::nullopt;

    return RecordHeader { newline + 1, length };
}

// True when `header` is exactly what journalRecord writes for `payload` and a newline follows it.
bool isWholeRecord (std::string_view header, std::string_view payload, char after)
{
    return after == '\n' && journalHeader (payload.size(), journalChecksum (payload)) == header;
}

// Up to `length` bytes of `fd` from `offset` into `out`: fewer at the end of the file. False, with
// errno, on a read error.
bool readBytesAt (int fd, size_t offset, size_t length, std::string& out)
{
    out.resize (length);
    size_t done = 0;

    while (done < length)
    {
        const auto n = pread (fd, out.data() + done, length - done, (off_t) (offset + done));

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
            return false;

        if (n == 0)
            break;

        done += (size_t) n;
    }

    out.resize (done);
    return true;
}

// The records of an open journal, one at a time: a header is read, then the payload it announces
// if the file is long enough to hold it. 0, or the errno of a failed read.
int readRecordsOf (int fd, const std::function<void (std::string&&)>& onRecord, size_t& wholeBytes)
{
    wholeBytes = 0;
    struct stat s {};

    if (fstat (fd, &s) != 0)
        return errno;

    const auto size = (size_t) s.st_size;
    std::string header, payload;

    while (wholeBytes < size)
    {
        if (! readBytesAt (fd, wholeBytes, std::min (longestJournalHeader, size - wholeBytes), header))
            return errno;

        const auto h = recordHeaderAt (header);

        if (! h || size - wholeBytes < h->size + h->length + 1)
            break;

        if (! readBytesAt (fd, wholeBytes + h->size, h->length + 1, payload))
            return errno;

        if (payload.size() != h->length + 1
            || ! isWholeRecord (std::string_view (header).substr (0, h->size), std::string_view (payload).substr (0, h->length), payload.back()))
            break;

        payload.pop_back();

        if (onRecord)
            onRecord (std::move (payload));

        wholeBytes += h->size + h->length + 1;
    }

    return 0;
}

} // namespace

std::string describeNonRegular (const std::string& path, const struct stat& s)
{
    if (S_ISLNK (s.st_mode))
    {
        std::string target (4096, '\0');
        const auto n = readlink (path.c_str(), target.data(), target.size());
        return n < 0 ? "a symbolic link" : "a symbolic link to " + target.substr (0, (size_t) n);
    }

    return S_ISDIR (s.st_mode) ? "a folder"
         : S_ISFIFO (s.st_mode) ? "a FIFO"
         : S_ISCHR (s.st_mode) || S_ISBLK (s.st_mode) ? "a device"
         : S_ISSOCK (s.st_mode) ? "a socket"
         : "not a regular file";
}

int openRegularFile (const std::string& path, int flags, mode_t mode, std::string& why)
{
    const auto refuse = [&] (const struct stat& s)
    {
        why = "it is " + describeNonRegular (path, s) + ", not a regular file";
        errno = EINVAL;
        return -1;
    };

    // Looked at first, so that a device or a FIFO is not even opened; O_NOFOLLOW and the fstat
    // below close the gap were one put there in between (O_NONBLOCK: a FIFO is not waited on; a
    // regular file ignores it).
    struct stat s {};

    if (lstat (path.c_str(), &s) == 0 && ! S_ISREG (s.st_mode))
        return refuse (s);

    const int fd = ::open (path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);

    if (fd < 0)
    {
        const int error = errno;

        if (error == ELOOP && lstat (path.c_str(), &s) == 0 && ! S_ISREG (s.st_mode))
            return refuse (s);

        why = std::strerror (error);
        errno = error;
        return -1;
    }

    if (fstat (fd, &s) != 0 || ! S_ISREG (s.st_mode))
    {
        close (fd);
        return refuse (s);
    }

    return fd;
}

JournalContents readJournalRecords (std::string_view bytes)
{
    JournalContents contents;

    for (;;)
    {
        const auto rest = bytes.substr (contents.wholeBytes);
        const auto h = recordHeaderAt (rest);

        if (! h || rest.size() < h->size + h->length + 1
            || ! isWholeRecord (rest.substr (0, h->size), rest.substr (h->size, h->length), rest[h->size + h->length]))
            break;

        contents.payloads.emplace_back (rest.substr (h->size, h->length));
        contents.wholeBytes += h->size + h->length + 1;
    }

    return contents;
}

bool readJournal (const std::string& path, const std::function<void (std::string&&)>& onRecord, size_t& wholeBytes, std::string& error)
{
    wholeBytes = 0;
    std::string why;
    const int fd = openRegularFile (path, O_RDONLY, 0, why);

    if (fd < 0)
    {
        if (errno == ENOENT)
            return true;

        error = "cannot read the journal " + path + ": " + why;
        return false;
    }

    const int readError = readRecordsOf (fd, onRecord, wholeBytes);
    close (fd);

    if (readError != 0)
    {
        error = "cannot read the journal " + path + ": " + std::strerror (readError);
        return false;
    }

    return true;
}

bool readJournal (const std::string& path, JournalContents& contents, std::string& error)
{
    contents = {};
    return readJournal (path, [&] (std::string&& payload) { contents.payloads.push_back (std::move (payload)); }, contents.wholeBytes, error);
}

JournalFile::~JournalFile()
{
    if (fd >= 0)
        close (fd);
}

bool JournalFile::open (const std::string& file, mode_t mode, std::string& error)
{
    path = file;
    std::string why;
    fd = openRegularFile (path, O_RDWR | O_CREAT, mode, why);

    if (fd < 0)
    {
        error = "cannot write the journal " + path + ": " + why;
        return false;
    }

    size_t wholeBytes = 0;
    int failure = readRecordsOf (fd, {}, wholeBytes);

    if (failure == 0 && (ftruncate (fd, (off_t) wholeBytes) != 0 || lseek (fd, 0, SEEK_END) < 0 || ! flushData (fd) || ! syncFolderOf (path)))
        failure = errno;

    if (failure != 0)
    {
        error = "cannot write the journal " + path + ": " + std::strerror (failure);
        close (fd);
        fd = -1;
        return false;
    }

    end = (off_t) wholeBytes;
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
