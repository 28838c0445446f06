#pragma once

// Who else is scanning into a cache, found without taking its lock: a look that took the lock,
// even for a moment, could make a program starting its run just then give up. On Linux the
// system's list of locks (/proc/locks) names the process holding the lock file's flock; the
// lock file says which program that is. Elsewhere nobody is found.

#include <juce_core/juce_core.h>

#include <string>

namespace brimvax
{

// "brimvax-scan (pid 4711)" for another process holding the lock of `cacheFile`; empty when none
// does (or this system cannot tell). Reads two small files: for a worker thread.
std::string otherCacheUser (const juce::File& cacheFile);

} // namespace brimvax
