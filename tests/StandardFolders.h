#pragma once

// The plug-in folders of this machine kept out of a test process and everything it starts, so
// that no test's result depends on what is installed: JUCE's LV2 format reads ~/.lv2,
// /usr/local/lib/lv2 and /usr/lib/lv2 whatever its caller gives it, and the standard folders
// of VST3 have no variable to move them.

#include <string>
#include <vector>

// The standard folders of every format (VST3, LV2, LADSPA) on this machine, those of HOME among
// them, with Debian's multiarch folders and the lib64 ones JUCE's LV2 format also looks for.
std::vector<std::string> standardPluginFolders();

// Puts this process in a mount namespace of its own where an empty, read-only folder is mounted
// over each of standardPluginFolders() that exists, and unsets LV2_PATH and LADSPA_PATH. Call it
// first in main, before any thread starts (a process with threads cannot change namespaces).
// As root it needs nothing more; as another user it uses a user namespace that maps the user to
// itself (and drops the capabilities that come with it once the folders are mounted). Returns
// why it could not, empty when it did.
std::string hideStandardPluginFolders();
