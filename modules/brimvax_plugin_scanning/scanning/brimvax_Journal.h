#pragma once

// An append-only file of self-delimiting records: a header line with the payload's length and
// checksum, the payload, a newline. A record is whole or it is not there: a record torn by a
// killed writer (cut short, or followed by garbage) ends the journal.

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace brimvax
{

// Flushes a folder's entries (a new, renamed or removed file in it) to disk.
bool syncFolder (const std::string& folder);

// The bytes of one record.
std::string journalRecord (std::string_view payload);

struct JournalContents
{
    std::vector<std::string> payloads;   // of the whole records, in order
    size_t wholeBytes = 0;               // the length of the journal up to the end of the last whole record
};

// The records of a journal's bytes, up to the first that is not whole.
JournalContents readJournalRecords (std::string_view bytes);

// Reads a journal file; a missing file has no records. False, with `error`, when it cannot be read.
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
    // follow whole ones.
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
