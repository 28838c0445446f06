#pragma once

// A temporary folder of one child process's own, given to it as TMPDIR: JUCE's LV2 format writes
// a folder there as it is made and removes it as it ends, so a run that is killed leaves it behind.

#include <string>
#include <vector>

namespace brimvax
{

// A folder of one run's own under $TMPDIR (else /tmp), removed with what is in it, links not
// followed, when the run has ended: also the folders in it that plug-in code made unreadable.
// Its name holds the pid and the start time of the process that made it
// (brimvax-lv2-PID-START-XXXXXX), so that one left by a process that was killed can be told from
// one of a process that still runs.
class RunFolder
{
public:
    RunFolder();
    ~RunFolder();

    RunFolder (const RunFolder&) = delete;
    RunFolder& operator= (const RunFolder&) = delete;

    std::string path;   // empty when it could not be made: the run then has this process's TMPDIR
};

// Removes the run folders under $TMPDIR (else /tmp) that this user's processes made and that are
// left: those whose process is gone (no process of that pid, or one started at another time).
// Returns how many.
size_t removeLeftoverRunFolders();

// The environment entry that gives a child `folder` as its TMPDIR; none when it could not be made.
inline std::vector<std::string> temporaryFolderEntry (const RunFolder& folder)
{
    return folder.path.empty() ? std::vector<std::string>() : std::vector<std::string> { "TMPDIR=" + folder.path };
}

} // namespace brimvax
