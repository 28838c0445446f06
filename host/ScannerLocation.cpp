/*
 * Finds the scanner executables a tool runs: given with --scanner, resolved from the working
 * folder, or the defaults found from this program's own resolved path. The format scanner always
 * sits beside the main scanner, given or default.
 */
#include "ScannerLocation.h"

#include <brimvax_plugin_scanning/scanning/brimvax_Formats.h>

#include <climits>
#include <cstdlib>

#if defined (__APPLE__)
 #include <mach-o/dyld.h>
#else
 #include <unistd.h>
#endif

juce::File defaultScannerFor (const juce::File& toolExecutable, const juce::String& scannerName)
{
    const auto tool = toolExecutable.isSymbolicLink() ? toolExecutable.getLinkedTarget() : toolExecutable;
    const auto beside = tool.getSiblingFile (scannerName);
    // For /p/bin/brimvax-scan this is /p/lib/brimvax/<scannerName>.
    const auto installed = tool.getParentDirectory().getSiblingFile ("lib").getChildFile ("brimvax").getChildFile (scannerName);

    if (beside.existsAsFile())
        return beside;

    return installed.existsAsFile() ? installed : beside;
}

juce::File thisExecutable()
{
   #if defined (__APPLE__)
    char path[PATH_MAX] {};
    uint32_t size = sizeof (path);
    char resolved[PATH_MAX] {};

    // realpath resolves symbolic links, so the tool's real folder is searched.
    if (_NSGetExecutablePath (path, &size) == 0 && realpath (path, resolved) != nullptr)
        return juce::File (juce::String::fromUTF8 (resolved));
   #else
    char path[PATH_MAX] {};
    // readlink writes no terminating null, so the length it returns bounds the name.
    const auto n = readlink ("/proc/self/exe", path, sizeof (path) - 1);

    if (n > 0)
        return juce::File (juce::String::fromUTF8 (path, (int) n));
   #endif

    // Reached when the system call fails, leaving JUCE to find the file.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

juce::File fileGiven (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
}

juce::File scannerGiven (const std::string& given)
{
    return given.empty() ? defaultScannerFor (thisExecutable()) : fileGiven (given);
}

juce::File formatScannerGiven (const std::string& given)
{
    return given.empty() ? defaultScannerFor (thisExecutable(), brimvax::formatScannerName)
                         : fileGiven (given).getSiblingFile (brimvax::formatScannerName);
}
