#include "Lv2BundleReader.h"

#include "Lv2Description.h"
#include "StandardErrorCapture.h"

#include <juce_audio_processors_headless/format_types/juce_LV2Resources.h>

#include <lilv_internal.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <set>
#include <sys/stat.h>

namespace
{

struct FreeNode
{
    void operator() (LilvNode* node) const noexcept { lilv_node_free (node); }
};

using Node = std::unique_ptr<LilvNode, FreeNode>;

// lilv's URI of a bundle folder: a file URI that ends with a slash, as JUCE's format makes it.
Node bundleUriOf (LilvWorld* world, const juce::File& folder)
{
    return Node { lilv_new_file_uri (world, nullptr, juce::File::addTrailingSeparator (folder.getFullPathName()).toRawUTF8()) };
}

// A manifest that is not a regular file (a pipe would block its open) makes no bundle.
bool hasManifest (const juce::File& folder)
{
    struct stat s {};
    return stat (folder.getChildFile ("manifest.ttl").getFullPathName().toRawUTF8(), &s) == 0 && S_ISREG (s.st_mode);
}

std::string realPathOf (const juce::File& folder)
{
    char resolved[PATH_MAX];
    return realpath (folder.getFullPathName().toRawUTF8(), resolved) != nullptr ? std::string (resolved) : std::string();
}

// The folders that JUCE's format hands lilv from its default folders: each folder that holds an
// entry named *.lv2, found below them. JUCE follows links into folders without end; a folder
// already entered (a circle of links) is not entered again here.
void addBundleFolders (const juce::File& folder, std::set<juce::String>& found, std::set<std::string>& entered)
{
    if (! entered.insert (realPathOf (folder)).second)
        return;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        const auto file = entry.getFile();

        if (file.getFullPathName().endsWith (".lv2"))
            found.insert (file.getParentDirectory().getFullPathName());
        else if (file.isDirectory())
            addBundleFolders (file, found, entered);
    }
}

// How lilv separates the folders of its search path.
#if JUCE_WINDOWS
constexpr const char* pathSeparator = ";";
#else
constexpr const char* pathSeparator = ":";
#endif

// JUCE's default LV2 folders, in its order.
juce::FileSearchPath defaultFolders()
{
    juce::FileSearchPath result { juce::SystemStats::getEnvironmentVariable ("LV2_PATH", "").replace (":", ";") };

   #if JUCE_MAC
    result.addPath ({ "~/Library/Audio/Plug-Ins/LV2;~/.lv2;/Library/Audio/Plug-Ins/LV2;/usr/local/lib/lv2;/usr/lib/lv2" });
   #else
    if (juce::File ("/usr/lib64/lv2").exists() || juce::File ("/usr/local/lib64/lv2").exists())
        result.addPath ({ "~/.lv2;/usr/local/lib64/lv2;/usr/lib64/lv2" });
    else
        result.addPath ({ "~/.lv2;/usr/local/lib/lv2;/usr/lib/lv2" });
   #endif

    return result;
}

} // namespace

Lv2BundleReader::World Lv2BundleReader::newWorldWithVocabularies()
{
    World made { lilv_world_new() };
    unsigned file = 0;

    // Each file of each vocabulary bundle, parsed from memory into the world's model as if read
    // from a bundle folder of that name: lilv reads bundles from files only, and writing these out
    // each run costs more than the run (lilv has no public way to the model, hence its own header).
    for (const auto& bundle : juce::lv2::Bundle::getAllBundles())
    {
        for (const auto& resource : bundle.contents)
        {
            const auto base = "file:///lv2-vocabularies/" + std::string (bundle.name) + ".lv2/" + resource.name;
            const auto baseNode = serd_node_from_string (SERD_URI, reinterpret_cast<const uint8_t*> (base.c_str()));
            const auto blankPrefix = "vocabulary" + std::to_string (file++) + "_";

            auto* env = serd_env_new (&baseNode);
            auto* reader = sord_new_reader (made->model, env, SERD_TURTLE, nullptr);
            serd_reader_add_blank_prefix (reader, reinterpret_cast<const uint8_t*> (blankPrefix.c_str()));
            serd_reader_read_string (reader, reinterpret_cast<const uint8_t*> (resource.contents));
            serd_reader_free (reader);
            serd_env_free (env);
        }
    }

    lilv_world_load_plugin_classes (made.get());
    return made;
}

Lv2BundleReader::Lv2BundleReader() : world (newWorldWithVocabularies()) {}

Lv2BundleReader::~Lv2BundleReader() = default;

Lv2Reading Lv2BundleReader::readBundle (const juce::File& folder)
{
    Lv2Reading reading;

    if (! hasManifest (folder))
        return reading;

    reading.read = true;
    const auto uri = bundleUriOf (world.get(), folder);
    std::string error;

    {
        // Plug-in code may run here: a dynamic manifest's, as lilv reads the bundle.
        StandardErrorCapture capture;
        lilv_world_load_bundle (world.get(), uri.get());

        // What the world holds besides the vocabularies is this bundle's: the plug-ins of another
        // bundle with the same URIs were taken out with it.
        const auto* plugins = lilv_world_get_all_plugins (world.get());

        LILV_FOREACH (plugins, i, plugins)
        {
            const auto* plugin = lilv_plugins_get (plugins, i);

            if (lilv_node_equals (lilv_plugin_get_bundle_uri (plugin), uri.get()))
                reading.plugins.add (std::make_unique<juce::PluginDescription> (describeLv2Plugin (world.get(), plugin, folder)));
        }

        lilv_world_unload_bundle (world.get(), uri.get());
        error = capture.firstError();
    }

    // The files of the bundle by their names within it.
    reading.error = juce::String::fromUTF8 (error.data(), (int) error.size())
                        .replace (juce::File::addTrailingSeparator (folder.getFullPathName()), {});
    return reading;
}

Lv2Reading Lv2BundleReader::readUri (const juce::String& uri)
{
    if (defaults == nullptr)
    {
        defaults = newWorldWithVocabularies();

        std::set<juce::String> found;
        std::set<std::string> entered;
        const auto folders = defaultFolders();

        for (int i = 0; i < folders.getNumPaths(); ++i)
            addBundleFolders (folders[i], found, entered);

        juce::StringArray joined;

        for (const auto& bundleFolder : found)
            joined.add (bundleFolder);

        const Node path { lilv_new_string (defaults.get(), joined.joinIntoString (pathSeparator).toRawUTF8()) };
        lilv_world_set_option (defaults.get(), LILV_OPTION_LV2_PATH, path.get());
        lilv_world_load_all (defaults.get());
    }

    Lv2Reading reading;
    const Node node { lilv_new_uri (defaults.get(), uri.toRawUTF8()) };
    const auto* plugin = node != nullptr ? lilv_plugins_get_by_uri (lilv_world_get_all_plugins (defaults.get()), node.get()) : nullptr;

    if (plugin == nullptr)
        return reading;

    const std::unique_ptr<char, decltype (&lilv_free)> bundlePath { lilv_file_uri_parse (lilv_node_as_uri (lilv_plugin_get_bundle_uri (plugin)), nullptr), &lilv_free };
    reading.read = true;
    reading.plugins.add (std::make_unique<juce::PluginDescription> (describeLv2Plugin (defaults.get(), plugin, juce::File (juce::String::fromUTF8 (bundlePath.get())))));
    return reading;
}
