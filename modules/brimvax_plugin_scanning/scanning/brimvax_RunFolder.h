#pragma once

// A temporary folder of one child process's own, given to it as TMPDIR: JUCE's LV2 format writes
// a folder there as it is made and removes it as it ends, so a run that is killed leaves it behind.

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brimvax
{

// A folder of one run's own under $TMPDIR (else /tmp), removed with what is in it, links not
// followed, when the run has ended.
class RunFolder
{
public:
    RunFolder()
    {
        const char* base = std::getenv ("TMPDIR");
        std::string pattern = std::string (base != nullptr && *base == '/' ? base : "/tmp") + "/brimvax-lv2-XXXXXX";

        if (mkdtemp (pattern.data()) != nullptr)
            path = pattern;
    }

    ~RunFolder()
    {
        if (! path.empty())
            juce::File (juce::String::fromUTF8 (path.c_str())).deleteRecursively (false);
    }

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
