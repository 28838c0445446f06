#include "brimvax_PluginStates.h"

#include "brimvax_Journal.h"
#include "brimvax_SafeFile.h"

#include <sys/stat.h>

namespace brimvax
{

juce::File pluginStatesFileFor (const juce::File& cacheFile)
{
    return cacheFile.getSiblingFile (cacheFile.getFileName() + ".disabled");
}

namespace
{

// The disabled plug-ins of a states file's text; nothing when it is not one.
std::optional<std::set<std::tuple<std::string, std::string, std::string>>> parseStates (const std::string& text)
{
    juce::var root;

    if (juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()), root).failed())
        return std::nullopt;

    const auto* list = root.getProperty ("disabled", {}).getArray();

    if (! root.isObject() || list == nullptr)
        return std::nullopt;

    std::set<std::tuple<std::string, std::string, std::string>> disabled;

    for (const auto& entry : *list)
    {
        const auto format = entry.getProperty ("format", {}), file = entry.getProperty ("file", {}), uid = entry.getProperty ("uid", {});

        if (! entry.isObject() || ! format.isString() || ! file.isString() || ! uid.isString())
            return std::nullopt;

        disabled.emplace (format.toString().toStdString(), file.toString().toStdString(), uid.toString().toStdString());
    }

    return disabled;
}

} // namespace

PluginStates::Key PluginStates::keyOf (const juce::PluginDescription& d)
{
    // Not createIdentifierString: that holds the name, which an update may change, and a hash of
    // the file where the file itself is wanted.
    const auto uid = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;
    return { d.pluginFormatName.toStdString(), d.fileOrIdentifier.toStdString(), juce::String::toHexString (uid).toStdString() };
}

PluginStates PluginStates::load (const juce::File& cacheFile, std::string& warning)
{
    PluginStates states;
    states.file = pluginStatesFileFor (cacheFile);
    const auto path = states.file.getFullPathName().toStdString();
    struct stat s {};

    if (lstat (path.c_str(), &s) != 0)
        return states;

    // Something that is not a regular file was put there by someone: it is neither read nor
    // replaced (save refuses).
    if (! S_ISREG (s.st_mode))
    {
        warning = "the plug-in states " + path + " is " + describeNonRegular (path, s) + ", not a regular file, and is not read: every plug-in counts as enabled";
        return states;
    }

    std::string text, why;
    const auto parsed = readRegularFile (path, text, why) ? parseStates (text) : std::nullopt;

    if (! parsed)
    {
        warning = "the plug-in states " + path + " cannot be read" + (why.empty() ? "" : " (" + why + ")") + "; "
                  + moveAside (path) + ", every plug-in counts as enabled";
        return states;
    }

    states.disabled = *parsed;
    return states;
}

bool PluginStates::isEnabled (const juce::PluginDescription& d) const
{
    return disabled.count (keyOf (d)) == 0;
}

void PluginStates::setEnabled (const juce::PluginDescription& d, bool enabled)
{
    if (enabled)
        disabled.erase (keyOf (d));
    else
        disabled.insert (keyOf (d));
}

bool PluginStates::save (std::string& error) const
{
    if (file == juce::File())
    {
        error = "the plug-in states were not loaded for a cache file, so they have no file to be saved in";
        return false;
    }

    juce::Array<juce::var> list;

    for (const auto& [format, pluginFile, uid] : disabled)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("format", juce::String::fromUTF8 (format.c_str()));
        entry->setProperty ("file", juce::String::fromUTF8 (pluginFile.c_str()));
        entry->setProperty ("uid", juce::String::fromUTF8 (uid.c_str()));
        list.add (juce::var (entry));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("disabled", list);
    const auto text = juce::JSON::toString (juce::var (root), juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::multiLine))
                          .toStdString() + "\n";

    return replaceFileWhole (file.getFullPathName().toStdString(), text, "the plug-in states", error);
}

std::unique_ptr<juce::KnownPluginList> enabledPluginList (const ScanCache& cache, const PluginStates& states)
{
    // KnownPluginList::addType compares each type with those already listed (as recreateFromXml
    // does): the framework has no way to add many at once.
    auto list = std::make_unique<juce::KnownPluginList>();

    for (const auto& [file, descriptions] : cache.found)
        for (const auto& d : descriptions)
            if (states.isEnabled (d))
                list->addType (d);

    return list;
}

} // namespace brimvax
