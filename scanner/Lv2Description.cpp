#include "Lv2Description.h"

#include <lv2/core/lv2.h>

#include <limits>
#include <memory>

namespace
{

struct FreeNode
{
    void operator() (LilvNode* node) const noexcept { lilv_node_free (node); }
};

using Node = std::unique_ptr<LilvNode, FreeNode>;

struct FreeNodes
{
    void operator() (LilvNodes* nodes) const noexcept { lilv_nodes_free (nodes); }
};

juce::String textOf (const LilvNode* node)
{
    return node != nullptr ? juce::String::fromUTF8 (lilv_node_as_string (node)) : juce::String();
}

// The first value of a property of the plug-in, as JUCE takes it.
juce::String firstValue (LilvWorld* world, const LilvPlugin* plugin, const char* property)
{
    const Node predicate { lilv_new_uri (world, property) };
    const std::unique_ptr<LilvNodes, FreeNodes> values { lilv_plugin_get_value (plugin, predicate.get()) };

    LILV_FOREACH (nodes, i, values.get())
        return textOf (lilv_nodes_get (values.get(), i));

    return {};
}

// An instrument is a plug-in whose class is lv2:GeneratorPlugin or one below it, as JUCE says. The
// classes are LV2's own, which hold no circle; the walk is bounded all the same.
bool isGenerator (LilvWorld* world, const LilvPluginClass* pluginClass)
{
    const auto* classes = lilv_world_get_plugin_classes (world);
    const Node generator { lilv_new_uri (world, LV2_CORE__GeneratorPlugin) };

    for (unsigned steps = 0; pluginClass != nullptr && steps <= lilv_plugin_classes_size (classes); ++steps)
    {
        if (lilv_node_equals (lilv_plugin_class_get_uri (pluginClass), generator.get()))
            return true;

        const auto* parent = lilv_plugin_class_get_parent_uri (pluginClass);
        pluginClass = parent != nullptr ? lilv_plugin_classes_get_by_uri (classes, parent) : nullptr;
    }

    return false;
}

} // namespace

juce::PluginDescription describeLv2Plugin (LilvWorld* world, const LilvPlugin* plugin, const juce::File& bundle)
{
    const Node audio { lilv_new_uri (world, LV2_CORE__AudioPort) };
    const Node input { lilv_new_uri (world, LV2_CORE__InputPort) };
    const Node output { lilv_new_uri (world, LV2_CORE__OutputPort) };
    const Node name { lilv_plugin_get_name (plugin) };
    const Node author { lilv_plugin_get_author_name (plugin) };

    juce::PluginDescription result;
    result.name                 = textOf (name.get());
    result.descriptiveName      = result.name;
    result.lastFileModTime      = bundle.getLastModificationTime();
    result.lastInfoUpdateTime   = juce::Time::getCurrentTime();
    result.manufacturerName     = textOf (author.get());
    result.pluginFormatName     = "LV2";
    result.numInputChannels     = (int) lilv_plugin_get_num_ports_of_class (plugin, audio.get(), input.get(), nullptr);
    result.numOutputChannels    = (int) lilv_plugin_get_num_ports_of_class (plugin, audio.get(), output.get(), nullptr);

    juce::StringArray version { firstValue (world, plugin, LV2_CORE__minorVersion), firstValue (world, plugin, LV2_CORE__microVersion) };
    version.removeEmptyStrings();
    result.version = version.joinIntoString (".");

    const auto* pluginClass = lilv_plugin_get_class (plugin);
    result.category = textOf (lilv_plugin_class_get_label (pluginClass));
    result.isInstrument = isGenerator (world, pluginClass);

    // JUCE's identifier is a hash of the URI as it reads it, a byte a character; the URI itself is
    // given as the UTF-8 that JUCE looks it up by.
    const auto* uri = lilv_node_as_uri (lilv_plugin_get_uri (plugin));
    result.fileOrIdentifier = juce::String::fromUTF8 (uri);
    result.deprecatedUid = result.uniqueId = juce::DefaultHashFunctions::generateHash (juce::String (uri), std::numeric_limits<int>::max());
    return result;
}
