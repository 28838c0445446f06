// consumer_scan SCANNER FOLDER: scans FOLDER's VST3 bundles as a JUCE host does, with
// PluginDirectoryScanner and brimvax::OutOfProcessScanner, and checks the outcome that FOLDER's
// bundle names announce: Good*.vst3 in the plug-in list, Bad*.vst3 blacklisted, Empty*.vst3 among
// the failed files. Prints each file's outcome; exits 0 when every one is as announced.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>
#include <brimvax_plugin_manager/brimvax_plugin_manager.h>

#include <cstdlib>
#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 4)
    {
        std::cerr << "usage: consumer_scan SCANNER FOLDER TIMEOUT_SECONDS\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    // The manager component as README shows it, made only when asked (it needs a display): the
    // build shows that a host links it with the two modules and nothing else.
    if (std::getenv ("CONSUMER_OPEN_MANAGER") != nullptr)
    {
        brimvax::PluginManagerComponent::Options options;
        options.cacheFile = brimvax::defaultCacheFileFor ("VST3");
        options.scanner = juce::File (argv[1]);
        auto manager = std::make_unique<brimvax::PluginManagerComponent> (options);
        const auto enabled = manager->getEnabledPlugins();
        std::cout << enabled->getNumTypes() << " enabled\n";
    }
    const juce::File scannerFile (argv[1]), folder (argv[2]);
    const auto timeout = juce::String (argv[3]).getDoubleValue();
    const auto pedal = folder.getSiblingFile ("dead-mans-pedal");

    juce::KnownPluginList knownPlugins;
    knownPlugins.setCustomScanner (std::make_unique<brimvax::OutOfProcessScanner> (scannerFile, timeout));

    juce::VST3PluginFormat format;
    juce::PluginDirectoryScanner scanner (knownPlugins, format, juce::FileSearchPath (folder.getFullPathName()),
                                          true, pedal);
    juce::String name;

    while (scanner.scanNextFile (true, name))
        ;

    const auto types = knownPlugins.getTypes();
    const auto& blacklisted = knownPlugins.getBlacklistedFiles();
    const auto& failed = scanner.getFailedFiles();
    int wrong = 0;

    for (const auto& bundle : folder.findChildFiles (juce::File::findDirectories, false, "*.vst3"))
    {
        const auto file = bundle.getFullPathName();
        int found = 0;

        for (const auto& t : types)
            if (t.fileOrIdentifier == file)
                ++found;

        const auto kind = bundle.getFileName().startsWith ("Good") ? "found"
                        : bundle.getFileName().startsWith ("Bad")  ? "blacklisted" : "failed";
        const auto ok = bundle.getFileName().startsWith ("Good") ? found > 0 && ! blacklisted.contains (file) && ! failed.contains (file)
                      : bundle.getFileName().startsWith ("Bad")  ? found == 0 && blacklisted.contains (file) && ! failed.contains (file)
                                                                 : found == 0 && failed.contains (file) && ! blacklisted.contains (file);

        std::cout << (ok ? "ok    " : "WRONG ") << bundle.getFileName() << ": expected " << kind << "; " << found
                  << " types, " << (blacklisted.contains (file) ? "blacklisted" : "not blacklisted") << ", "
                  << (failed.contains (file) ? "failed" : "not failed") << "\n";
        wrong += ok ? 0 : 1;
    }

    // Every scan ended in this process's sight, so nothing is left on the dead man's pedal.
    if (pedal.existsAsFile() && pedal.loadFileAsString().trim().isNotEmpty())
    {
        std::cout << "WRONG dead man's pedal holds " << pedal.loadFileAsString() << "\n";
        ++wrong;
    }

    return wrong == 0 ? 0 : 1;
}
