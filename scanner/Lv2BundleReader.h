#pragma once

// Reads LV2 bundles one at a time, each on its own: a lilv world that holds LV2's own vocabulary
// bundles (the copies JUCE carries), read first so that every plug-in gets its LV2 class, and then
// only the bundle being read, which is taken out again once it is described. So what a bundle is
// said to hold depends on that bundle alone, never on what else is installed or was read before
// it (another bundle's maker for the same person, another copy of the same plug-in).
//
// A plug-in URI is looked up as a JUCE host finds it: among the bundles of JUCE's default folders
// (LV2_PATH, ~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2), read, with the vocabularies, into a world
// of their own the first time a URI is asked for.

#include <juce_audio_processors/juce_audio_processors.h>

#include <lilv/lilv.h>

#include <memory>

struct Lv2Reading
{
    bool read = false;                                     // a bundle: a folder with a manifest.ttl file
    juce::OwnedArray<juce::PluginDescription> plugins;    // in the order of their URIs, as JUCE lists them
    juce::String error;                                    // the first Turtle error, the bundle's files named within it
};

class Lv2BundleReader
{
public:
    Lv2BundleReader();
    ~Lv2BundleReader();

    Lv2BundleReader (const Lv2BundleReader&) = delete;
    Lv2BundleReader& operator= (const Lv2BundleReader&) = delete;

    // The plug-ins of the bundle at `folder`, an absolute path.
    Lv2Reading readBundle (const juce::File& folder);

    // The plug-in of that URI in the default folders, if any.
    Lv2Reading readUri (const juce::String& uri);

private:
    struct FreeWorld
    {
        void operator() (LilvWorld* world) const noexcept { lilv_world_free (world); }
    };

    using World = std::unique_ptr<LilvWorld, FreeWorld>;

    static World newWorldWithVocabularies();

    World world, defaults;
};
