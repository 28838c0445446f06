#pragma once

// An append-only file of self-delimiting records: a header line with the payload's length and
// checksum, the payload, a newline. A record is whole or it is not there: a record torn by a
// killed writer (cut short, or followed by garbage) ends the journal.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace brimvax
{

// Flushes a folder's entries (a new, renamed or removed file in it) to disk.
bool syncFolder (const std::string& folder);

// What is at a path that is not a regular file, for messages: "a symbolic link to TARGET",
// "a folder", "a FIFO", "a device", "a socket". `s` is what lstat gave for it.
std::string describeNonRegular (const std::string& path, const struct stat& s);

// Opens `path` with open(2)'s `flags` (and `mode` when they create it), but only as a regular
// file: never through a symbolic link (O_NOFOLLOW), and without opening a FIFO, a device, a
// socket or a folder. -1, with `why` ("it is a symbolic link to ..." or the system's reason), when
// it cannot; errno is then ENOENT for a file that is not there and may not be created.
int openRegularFile (const std::string& path, int flags, mode_t mode, std::string& why);

// The bytes of one record.
std::string journalRecord (std::string_view payload);

struct JournalContents
{
    std::vector<std::string> payloads;   // of the whole records, in order
    size_t wholeBytes = 0;               // the length of the journal up to the end of the last whole record
};

// The records of a journal's bytes, up to the first that is not whole.
JournalContents readJournalRecords (std::string_view bytes);

// Reads a journal file record by record, handing each whole record's payload to `onRecord`, so
// that no more than one record is held at a time, up to the first that is not whole; `wholeBytes`
// is the length of the journal up to there. A missing file has no records. False, with `error`,
// when it cannot be read or is not a regular file (see openRegularFile).
bool readJournal (const std::string& path, const std::function<void (std::string&&)>& onRecord,
                  size_t& wholeBytes, std::string& error);

// The same, the payloads collected.
bool readJournal (const std::string& path, JournalContents& contents, std::string& error);

// The writing end of a journal file.
class JournalFile
{
public:
    JournalFile() = default;
    ~JournalFile();
    JournalFile (const JournalFile&) = delete;
    JournalFile& operator= (const JournalFile&) = delete;

    // Opens the file for appending, creating it with `mode` (and flushing its folder so that the
    // new file survives a crash), and cuts off a torn record at its end so that new records
    // follow whole ones. Only a regular file is opened (see openRegularFile).
    bool open (const std::string& path, mode_t mode, std::string& error);

    // Appends bytes with one write(); once this returns true they survive the process being
    // killed (the kernel holds them). On failure the file is cut back to where it was.
    bool append (std::string_view bytes, std::string& error);

    // Flushes what was appended to the disk itself, so that it also survives the machine losing
    // power.
    bool flush (std::string& error);

    bool isOpen() const { return fd >= 0; }

private:
    int fd = -1;
    off_t end = 0;
    std::string path;
};

} // namespace brimvax
