#include "brimvax_PluginStates.h"

#include "brimvax_FileLock.h"
#include "brimvax_Journal.h"
#include "brimvax_SafeFile.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace brimvax
{

juce::File pluginStatesFileFor (const juce::File& cacheFile)
{
    return cacheFile.getSiblingFile (cacheFile.getFileName() + ".disabled");
}

namespace
{

juce::String textOf (const std::string& bytes) { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); }

// Whether nothing is at `path` any more: a copy whose bundle was moved away.
bool isGone (const std::string& path)
{
    struct stat s {};
    return lstat (path.c_str(), &s) != 0 && errno == ENOENT;
}

} // namespace

PluginStates::Plugin PluginStates::pluginOf (const juce::PluginDescription& d)
{
    // Not createIdentifierString: that holds the name, which an update may change, and a hash of
    // the file, which a move changes.
    const auto uid = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;
    auto id = juce::String::toHexString (uid);

    // A LADSPA plug-in's id is its index in its library, the same in every library: the library's
    // file name (which a move keeps) is hashed in front of it, in hex as every id is.
    if (d.pluginFormatName == "LADSPA")
        id = juce::String::toHexString (juce::File (d.fileOrIdentifier).getFileName().hashCode64()).paddedLeft ('0', 16)
           + id.paddedLeft ('0', 8);

    return { d.pluginFormatName.toStdString(), id.toLowerCase().toStdString() };
}

PluginStates PluginStates::load (const juce::File& cacheFile, std::string& warning)
{
    PluginStates states;
    states.file = pluginStatesFileFor (cacheFile);
    const auto path = states.file.getFullPathName().toStdString();
    struct stat s {};

    if (lstat (path.c_str(), &s) != 0)
    {
        if (errno != ENOENT)
        {
            states.readProblem = std::string ("cannot be looked at (") + std::strerror (errno) + ")";
            warning = "the plug-in states " + path + " " + states.readProblem + ": every plug-in counts as enabled";
        }

        return states;
    }

    // Something that is not a regular file was put there by someone: it is neither read nor
    // replaced (save refuses).
    if (! S_ISREG (s.st_mode))
    {
        warning = "the plug-in states " + path + " is " + describeNonRegular (path, s) + ", not a regular file, and is not read: every plug-in counts as enabled";
        return states;
    }

    std::string text, why;
    juce::var root;
    const bool read = readRegularFile (path, text, why);
    const bool parsed = read && juce::JSON::parse (textOf (text), root).wasOk() && root.isObject()
                        && root.getProperty ("disabled", {}).isArray();

    if (! parsed)
    {
        warning = "the plug-in states " + path + " cannot be read" + (why.empty() ? "" : " (" + why + ")")
                  + ": every plug-in counts as enabled";
        states.unreadableFile = read;

        if (! read)
            states.readProblem = "cannot be read" + (why.empty() ? std::string() : " (" + why + ")");

        return states;
    }

    // A file of a version without favourites has none.
    for (auto [list, marks, unreadable] : { std::tuple { root.getProperty ("disabled", {}), &states.disabled, &states.unreadable },
                                            { root.getProperty ("favourites", {}), &states.favourites, &states.unreadableFavourites } })
        for (const auto& entry : list.isArray() ? *list.getArray() : juce::Array<juce::var>())
        {
            const auto format = entry.getProperty ("format", {}), pluginFile = entry.getProperty ("file", {}), uid = entry.getProperty ("uid", {});

            if (! entry.isObject() || ! format.isString() || ! pluginFile.isString() || ! uid.isString()
                || uid.toString().isEmpty() || ! uid.toString().containsOnly ("0123456789abcdefABCDEF"))
            {
                unreadable->push_back (entry);
                continue;
            }

            (*marks)[{ format.toString().toStdString(), uid.toString().toLowerCase().toStdString() }].insert (pluginFile.toString().toStdString());
        }

    if (const auto n = states.unreadable.size() + states.unreadableFavourites.size(); n > 0)
        warning = std::to_string (n) + (n == 1 ? " entry" : " entries") + " of the plug-in states " + path + " cannot be read and "
                  + (n == 1 ? "is" : "are") + " left out";

    return states;
}

bool PluginStates::isMarked (const Marks& marks, const juce::PluginDescription& d)
{
    const auto found = marks.find (pluginOf (d));

    if (found == marks.end())
        return false;

    const auto& files = found->second;

    if (files.count (d.fileOrIdentifier.toStdString()) != 0)
        return true;

    // Marked as another copy: that holds here too once that copy is gone (the bundle moved).
    return std::all_of (files.begin(), files.end(), isGone);
}

void PluginStates::mark (Marks& marks, const juce::PluginDescription& d, bool marked)
{
    const auto key = pluginOf (d);
    const auto pluginFile = d.fileOrIdentifier.toStdString();
    auto& files = marks[key];

    // The entries of copies that are gone stood for this one: they are replaced by its own.
    for (auto f = files.begin(); f != files.end();)
        f = *f != pluginFile && isGone (*f) ? files.erase (f) : std::next (f);

    if (marked)
        files.insert (pluginFile);
    else
        files.erase (pluginFile);

    if (files.empty())
        marks.erase (key);
}

size_t PluginStates::numMarked (const Marks& marks)
{
    size_t n = 0;

    for (const auto& [plugin, files] : marks)
        n += files.size();

    return n;
}

bool PluginStates::isEnabled (const juce::PluginDescription& d) const   { return ! isMarked (disabled, d); }
bool PluginStates::isFavourite (const juce::PluginDescription& d) const { return isMarked (favourites, d); }
void PluginStates::show (const juce::PluginDescription& d, bool enabled)             { mark (disabled, d, ! enabled); }
void PluginStates::showFavourite (const juce::PluginDescription& d, bool favourite)  { mark (favourites, d, favourite); }
size_t PluginStates::numDisabled() const   { return numMarked (disabled); }
size_t PluginStates::numFavourites() const { return numMarked (favourites); }

void PluginStates::setEnabled (const juce::PluginDescription& d, bool enabled)
{
    show (d, enabled);
    pending.push_back ({ d, enabled });
}

std::string PluginStates::text() const
{
    const auto listOf = [] (const Marks& marks, const std::vector<juce::var>& unreadableEntries)
    {
        juce::Array<juce::var> list;

        for (const auto& [plugin, files] : marks)
            for (const auto& pluginFile : files)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("format", textOf (plugin.first));
                entry->setProperty ("file", textOf (pluginFile));
                entry->setProperty ("uid", textOf (plugin.second));
                list.add (juce::var (entry));
            }

        // What could not be read stays for a newer program, or a person, to make sense of.
        for (const auto& entry : unreadableEntries)
            list.add (entry);

        return list;
    };

    auto* root = new juce::DynamicObject();
    root->setProperty ("disabled", listOf (disabled, unreadable));

    if (! favourites.empty() || ! unreadableFavourites.empty())
        root->setProperty ("favourites", listOf (favourites, unreadableFavourites));

    return juce::JSON::toString (juce::var (root), juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::multiLine))
               .toStdString() + "\n";
}

bool PluginStates::save (std::string& error)
{
    if (file == juce::File())
    {
        error = "the plug-in states were not loaded for a cache file, so they have no file to be saved in";
        return false;
    }

    const auto cacheFile = file.getSiblingFile (file.getFileNameWithoutExtension());
    const FileLock lock (file, error);

    if (! lock.isHeld())
        return false;

    std::string warning;
    auto now = load (cacheFile, warning);

    // What is there but cannot be read may hold any number of states: written over, they would
    // all be lost for this one change. It is left as it is, and the change is not kept.
    if (! now.readProblem.empty())
    {
        error = "the plug-in states " + file.getFullPathName().toStdString() + " " + now.readProblem + ", and is left as it is";
        return false;
    }

    for (const auto& c : pending)
        if (c.favourite)
            now.showFavourite (c.plugin, *c.favourite);
        else
            now.show (c.plugin, c.enabled);

    // A file no entry of which could be read is kept, beside, for a person to look at; the reader
    // that found it left it in place.
    if (now.unreadableFile)
        moveAside (file.getFullPathName().toStdString());

    if (! replaceFileWhole (file.getFullPathName().toStdString(), now.text(), "the plug-in states", error))
        return false;

    now.unreadableFile = false;

    *this = std::move (now);
    return true;
}

bool PluginStates::apply (const juce::File& cacheFile, const std::vector<Change>& changes, std::string& error)
{
    std::string warning;
    auto states = load (cacheFile, warning);
    states.pending = changes;
    return states.save (error);
}

juce::int64 PluginStates::stampOf (const juce::File& cacheFile)
{
    struct stat s {};

    if (lstat (pluginStatesFileFor (cacheFile).getFullPathName().toStdString().c_str(), &s) != 0)
        return 0;

    return (juce::int64) s.st_size * 1000003 + (juce::int64) s.st_mtim.tv_sec * 1000000007 + s.st_mtim.tv_nsec + (juce::int64) s.st_ino * 7919;
}

//==============================================================================
namespace
{

// KnownPluginList::addType compares each new type with every type already listed, and so do
// recreateFromXml and every other way in, which takes seconds at 10,000 types. The list's array is
// filled directly instead, after the same duplicate check done once with a set. The array is
// private; an explicit instantiation may name a private member (the standard exempts it from
// access checks), which gives a pointer to it without any undefined behaviour.
using TypesOfList = juce::Array<juce::PluginDescription> juce::KnownPluginList::*;
TypesOfList typesOfList();

template <TypesOfList member>
struct TypesOf
{
    friend TypesOfList typesOfList() { return member; }
};

template struct TypesOf<&juce::KnownPluginList::types>;

} // namespace

std::unique_ptr<juce::KnownPluginList> enabledPluginList (const ScanCache& cache, const PluginStates& states, bool favouritesOnly)
{
    auto list = std::make_unique<juce::KnownPluginList>();
    auto& types = (*list).*typesOfList();
    const bool allEnabled = states.numDisabled() == 0;
    std::set<std::tuple<juce::String, int, int>> elsewhere;   // what isDuplicateOf compares, for types not named by their key
    std::set<std::pair<int, int>> inFile;

    for (const auto& [file, descriptions] : cache.found)
    {
        // Types of one file name that file: duplicates can only be among them.
        inFile.clear();

        for (const auto& d : descriptions)
        {
            if ((! allEnabled && ! states.isEnabled (d)) || (favouritesOnly && ! states.isFavourite (d)))
                continue;

            const bool first = d.fileOrIdentifier.toStdString() == file ? inFile.emplace (d.deprecatedUid, d.uniqueId).second
                                                                         : elsewhere.emplace (d.fileOrIdentifier, d.deprecatedUid, d.uniqueId).second;
            if (first)
                types.add (d);
        }
    }

    return list;
}

} // namespace brimvax
