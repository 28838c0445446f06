#pragma once

// A lock of its own beside a file that several programs change (FILE.lock, flock'ed), held while
// one change is read, applied and written, so that no program's change is lost to another's. A
// change takes milliseconds: a writer waits for another's, a few seconds at most, rather than
// failing at once.

#include <juce_core/juce_core.h>

#include <string>

namespace brimvax
{

class FileLock
{
public:
    // Takes the lock of `file`, creating its folder and the lock file when they are not there.
    // When it cannot, `error` says why and isHeld() is false.
    FileLock (const juce::File& file, std::string& error);
    ~FileLock();

    FileLock (const FileLock&) = delete;
    FileLock& operator= (const FileLock&) = delete;

    bool isHeld() const { return fd >= 0; }

private:
    int fd = -1;
};

} // namespace brimvax
