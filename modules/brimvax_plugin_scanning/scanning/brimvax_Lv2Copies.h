#pragma once

// One LV2 plug-in URI in several bundles: which copy a JUCE host loads. JUCE's LV2 format reads,
// as it is made, the bundles of its default folders (LV2_PATH, ~/.lv2, /usr/local/lib/lv2,
// /usr/lib/lv2) through lilv, the folders that hold bundles in the order of their paths (a sorted
// set), and any other folder later, when the host searches it; lilv keeps the first copy of a URI
// it reads unless a later one has a higher version (lv2:minorVersion, then lv2:microVersion, both
// given, else 0.0). No process needed.

#include <string>
#include <utility>
#include <vector>

namespace brimvax
{

struct Lv2Copy
{
    std::string bundle;    // the bundle folder's path
    std::string version;   // the description's version, as JUCE writes it: "MINOR.MICRO" when both are given
};

// lilv's version of a copy: MINOR.MICRO as JUCE wrote them; anything else (one of them only,
// not numbers) is 0.0, as lilv takes a plug-in without both.
std::pair<long, long> lv2VersionOf (const std::string& version);

// The index of the copy a JUCE host loads, of `copies` (at least one), the format's default
// folders being `defaultFolders`.
size_t copyHostsLoad (const std::vector<Lv2Copy>& copies, const std::vector<std::string>& defaultFolders);

// The reason of `other`, a copy that hosts do not load: "the same plug-in as BUNDLE, which hosts
// load: it is a newer version" (or "...: it comes first in the folders they read").
std::string copyReason (const Lv2Copy& loaded, const Lv2Copy& other);

} // namespace brimvax
