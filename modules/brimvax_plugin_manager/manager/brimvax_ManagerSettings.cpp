/*
 * Reads and writes the manager's settings as JUCE PropertiesFile XML and keeps each format's
 * folders as two edits against its standard folders: the folders added and the standard ones
 * removed. fromText reads leniently: it leaves a bad value at its default, names it in `problem`,
 * and refuses to keep text it cannot read or that comes from a newer version. toText edits the
 * earlier text in place, so names it does not know survive. foldersWith, addFolder and
 * removeFolder must get the same `standard` list for a format each time, since only the difference
 * from it is stored.
 */
namespace brimvax
{

namespace
{

// VST3 uses these names bare; any other format appends "." and its name, as formatOfKey reads
// them.
constexpr const char* addedKey = "folders";
constexpr const char* removedKey = "removedStandardFolders";
constexpr const char* jobsKey = "jobs";
constexpr const char* timeoutKey = "timeoutSeconds";
constexpr const char* memoryKey = "memoryLimitBytes";
constexpr const char* scanAtStartKey = "scanAtStart";
constexpr const char* versionKey = "settingsVersion";

bool contains (const std::vector<std::string>& list, const std::string& item)
{
    return std::find (list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> linesOf (const juce::String& text)
{
    std::vector<std::string> list;

    // Empty lines and repeats are dropped, keeping the first order: "a\n\na\nb" gives {a, b}.
    for (const auto& line : juce::StringArray::fromLines (text))
        if (line.isNotEmpty() && ! contains (list, line.toStdString()))
            list.push_back (line.toStdString());

    return list;
}

juce::String textOfLines (const std::vector<std::string>& list)
{
    juce::StringArray lines;

    for (const auto& line : list)
        lines.add (juce::String::fromUTF8 (line.c_str()));

    return lines.joinIntoString ("\n");
}

// The format a key of the folders names: VST3 for the key itself, FORMAT for "key.FORMAT".
std::optional<std::string> formatOfKey (const juce::String& name, const char* key)
{
    // With key "folders": "folders" gives VST3, "folders.LV2" gives LV2, while "folders." and
    // "foldersX" give none, since at least one character must follow the dot.
    if (name == key)
        return std::string ("VST3");

    if (name.startsWith (juce::String (key) + ".") && name.length() > (int) std::strlen (key) + 1)
        return name.substring ((int) std::strlen (key) + 1).toStdString();

    return std::nullopt;
}

// Whole numbers and numbers as this program writes them, nothing around them.
std::optional<juce::int64> wholeNumberOf (const juce::String& text)
{
    // Digits only, at most 18 of them, so the value fits juce::int64; signs, spaces and exponents
    // are refused.
    if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
        return std::nullopt;

    return text.getLargeIntValue();
}

std::optional<double> numberOf (const juce::String& text)
{
    const auto bytes = text.toStdString();
    char* end = nullptr;
    const auto value = bytes.empty() ? 0.0 : std::strtod (bytes.c_str(), &end);

    // strtod must use up the whole text, and the text may hold only digits and dots. So "1.5"
    // passes, while "-1", "1e3", " 2", "inf" and "1.2.3" are refused. An empty text is refused
    // before `end` is read.
    if (bytes.empty() || *end != 0 || ! std::isfinite (value) || bytes.find_first_not_of ("0123456789.") != std::string::npos)
        return std::nullopt;

    return value;
}

// The value of VALUE elements as PropertiesFile keeps them: the "val" attribute, or XML inside.
juce::String valueOf (const juce::XmlElement& e)
{
    if (auto* child = e.getFirstChildElement())
        return child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());

    return e.getStringAttribute ("val");
}

void setValue (juce::XmlElement& doc, const char* name, const juce::String& value)
{
    // The first VALUE with this name is reused and its XML children are dropped, so that "val" is
    // what valueOf reads back; without one, a new VALUE is appended.
    for (auto* e : doc.getChildWithTagNameIterator ("VALUE"))
        if (e->getStringAttribute ("name") == name)
        {
            e->deleteAllChildElements();
            e->setAttribute ("val", value);
            return;
        }

    auto* e = doc.createNewChildElement ("VALUE");
    e->setAttribute ("name", name);
    e->setAttribute ("val", value);
}

} // namespace

std::vector<std::string> ManagerSettings::foldersWith (const std::string& format, const std::vector<std::string>& standard) const
{
    const auto kept = this->folders.find (format);
    // A format never set reads as empty entries. Standard folders come first, in `standard`'s
    // order, then added ones not already listed: standard {A, B}, removed {B} and added {C, A}
    // give {A, C}.
    const auto entries = kept == this->folders.end() ? Folders() : kept->second;
    std::vector<std::string> list;

    for (const auto& f : standard)
        if (! contains (entries.removedStandard, f))
            list.push_back (f);

    for (const auto& f : entries.added)
        if (! contains (list, f))
            list.push_back (f);

    return list;
}

void ManagerSettings::addFolder (const std::string& format, const std::string& folder, const std::vector<std::string>& standard)
{
    auto& entries = folders[format];

    // Adding a standard folder undoes its removal rather than listing it as added; any other
    // folder is added once.
    if (contains (standard, folder))
        entries.removedStandard.erase (std::remove (entries.removedStandard.begin(), entries.removedStandard.end(), folder), entries.removedStandard.end());
    else if (! contains (entries.added, folder))
        entries.added.push_back (folder);
}

void ManagerSettings::removeFolder (const std::string& format, const std::string& folder, const std::vector<std::string>& standard)
{
    auto& entries = folders[format];

    // A standard folder is recorded as removed once, and the folder leaves `added` either way.
    // Both calls create the format's entry even when nothing changes.
    if (contains (standard, folder) && ! contains (entries.removedStandard, folder))
        entries.removedStandard.push_back (folder);

    entries.added.erase (std::remove (entries.added.begin(), entries.added.end(), folder), entries.added.end());
}

ManagerSettings::Read ManagerSettings::fromText (const std::string& text)
{
    Read read;
    const auto whole = juce::String::fromUTF8 (text.data(), (int) text.size());

    if (whole.trim().isEmpty())
        return read;   // an empty file, as `touch` makes: nothing kept yet

    const auto doc = juce::parseXML (whole);

    // canKeep false means a save would replace text that is not this program's settings.
    if (doc == nullptr || ! doc->hasTagName ("PROPERTIES"))
    {
        read.problem = "is not a settings file this program can read";
        read.canKeep = false;
        return read;
    }

    juce::StringArray outOfRange;
    auto& s = read.settings;

    // A later VALUE with the same name overwrites an earlier one; unknown names are ignored here
    // and stay in the file through toText.
    for (auto* e : doc->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = e->getStringAttribute ("name");
        const auto value = valueOf (*e);

        if (const auto format = formatOfKey (name, addedKey))
            s.folders[*format].added = linesOf (value);
        else if (const auto removedFormat = formatOfKey (name, removedKey))
            s.folders[*removedFormat].removedStandard = linesOf (value);
        else if (name == jobsKey)
        {
            // A value that does not parse, or that ScanLimits finds a problem with, leaves the
            // setting unset (the program's default) and is named in `outOfRange`.
            if (const auto n = wholeNumberOf (value); n && ! ScanLimits::jobsProblem (*n))
                s.jobs = (int) *n;
            else
                outOfRange.add ("scans at once (" + value + ")");
        }
        else if (name == timeoutKey)
        {
            if (const auto t = numberOf (value); t && ! ScanLimits::timeoutProblem (*t))
                s.timeoutSeconds = *t;
            else
                outOfRange.add ("the time limit (" + value + ")");
        }
        else if (name == memoryKey)
        {
            if (const auto m = wholeNumberOf (value); m && ! ScanLimits::memoryLimitProblem (*m))
                s.memoryLimitBytes = *m;
            else
                outOfRange.add ("the memory limit (" + value + ")");
        }
        else if (name == scanAtStartKey)
        {
            if (value == "1" || value == "0")
                s.scanAtStart = value == "1";
            else
                outOfRange.add ("whether to scan at start (" + value + ")");
        }
        else if (name == versionKey)
        {
            const auto v = wholeNumberOf (value);

            // A file without a version reads as usable. An unreadable version, or one above
            // `version` (2 when version is 1), makes the file one that cannot be kept.
            if (! v || *v > version)
            {
                read.problem = "was written by a newer version of this program (settings version " + value.toStdString() + ")";
                read.canKeep = false;
            }
        }
    }

    // `problem` holds one sentence, so out-of-range values are reported only when the file can be
    // kept; a newer version's message stands alone.
    if (read.canKeep && ! outOfRange.isEmpty())
        read.problem = "holds values that cannot be used, and the defaults are used in their place: " + outOfRange.joinIntoString (", ").toStdString();

    return read;
}

std::string ManagerSettings::toText (const std::string& before) const
{
    // A `before` that does not parse as PROPERTIES is replaced by a fresh document; otherwise
    // every element in it is kept and only the names set here change.
    auto doc = juce::parseXML (juce::String::fromUTF8 (before.data(), (int) before.size()));

    if (doc == nullptr || ! doc->hasTagName ("PROPERTIES"))
        doc = std::make_unique<juce::XmlElement> ("PROPERTIES");

    setValue (*doc, versionKey, juce::String (version));
    // VST3's always, under the names of earlier versions; the other formats' once they have any.
    if (folders.count ("VST3") == 0)
    {
        // Written empty, these also clear VST3 folders that `before` holds when the settings have
        // none.
        setValue (*doc, addedKey, {});
        setValue (*doc, removedKey, {});
    }

    for (const auto& [format, entries] : folders)
    {
        // For example, LV2 writes "folders.LV2" and "removedStandardFolders.LV2".
        const auto suffix = format == "VST3" ? juce::String() : "." + juce::String (format);
        setValue (*doc, (addedKey + suffix).toRawUTF8(), textOfLines (entries.added));
        setValue (*doc, (removedKey + suffix).toRawUTF8(), textOfLines (entries.removedStandard));
    }

    // Unset options are not written, so a value already in `before` stays as it was.
    if (jobs)             setValue (*doc, jobsKey, juce::String (*jobs));
    if (timeoutSeconds)   setValue (*doc, timeoutKey, juce::String (*timeoutSeconds));
    if (memoryLimitBytes) setValue (*doc, memoryKey, juce::String (*memoryLimitBytes));
    if (scanAtStart)      setValue (*doc, scanAtStartKey, *scanAtStart ? "1" : "0");

    return doc->toString().toStdString();
}

bool ManagerSettings::operator== (const ManagerSettings& o) const
{
    // Formats whose entries are both empty are dropped before comparing, so a format that
    // removeFolder created and left empty equals one never touched.
    const auto withEntries = [] (const std::map<std::string, Folders>& m)
    {
        std::map<std::string, Folders> kept;

        for (const auto& [format, entries] : m)
            if (! entries.added.empty() || ! entries.removedStandard.empty())
                kept[format] = entries;

        return kept;
    };

    return withEntries (folders) == withEntries (o.folders) && jobs == o.jobs
        && timeoutSeconds == o.timeoutSeconds && memoryLimitBytes == o.memoryLimitBytes && scanAtStart == o.scanAtStart;
}

bool isTooWideToSearch (const std::string& folder, const std::vector<std::string>& wide)
{
    // The root is checked on its own, since foldersTooWideToSearch leaves it out of `wide`.
    if (folder == "/")
        return true;

    // The folder itself, or one that holds it (the folder of all home folders holds this one).
    return std::any_of (wide.begin(), wide.end(), [&] (const std::string& w) { return ! w.empty() && isWithin (w, folder); });
}

std::vector<std::string> foldersTooWideToSearch()
{
    std::vector<std::string> wide;

    for (const auto location : { juce::File::userHomeDirectory, juce::File::userDocumentsDirectory, juce::File::userDesktopDirectory,
                                 juce::File::userMusicDirectory, juce::File::userMoviesDirectory, juce::File::userPicturesDirectory,
                                 juce::File::tempDirectory, juce::File::globalApplicationsDirectory })
        if (const auto f = juce::File::getSpecialLocation (location); f != juce::File() && f.getFullPathName() != "/")
            wide.push_back (f.getFullPathName().toStdString());

    return wide;
}

} // namespace brimvax
