#pragma once

// A temporary folder of one child process's own, given to it as TMPDIR: JUCE's LV2 format writes
// a folder there as it is made and removes it as it ends, so a run that is killed leaves it behind.

#include <string>
#include <vector>

namespace brimvax
{

// A folder of one run's own under $TMPDIR (else /tmp), removed with what is in it, links not
// followed, when the run has ended: also the folders in it that plug-in code made unreadable.
class RunFolder
{
public:
    RunFolder();
    ~RunFolder();

    RunFolder (const RunFolder&) = delete;
    RunFolder& operator= (const RunFolder&) = delete;

    std::string path;   // empty when it could not be made: the run then has this process's TMPDIR
};

// The environment entry that gives a child `folder` as its TMPDIR; none when it could not be made.
inline std::vector<std::string> temporaryFolderEntry (const RunFolder& folder)
{
    return folder.path.empty() ? std::vector<std::string>() : std::vector<std::string> { "TMPDIR=" + folder.path };
}

} // namespace brimvax
