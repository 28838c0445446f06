/*
 * Keeps the folders a manager searches in a property set as two newline-separated lists: folders
 * the user added and standard folders the user removed. foldersOf reloads a file-backed set, then
 * returns the standard folders not removed, followed by the added ones not already listed. add and
 * remove both go through change, which locks and reloads the file, edits the lists and saves at
 * once.
 */
namespace brimvax
{

namespace
{

constexpr const char* addedKey = "folders";
constexpr const char* removedKey = "removedStandardFolders";

std::vector<std::string> listOf (const juce::PropertySet& settings, const char* key)
{
    std::vector<std::string> list;

    // fromLines splits on line breaks and empty lines are skipped, so an unset key gives an empty
    // list.
    for (const auto& f : juce::StringArray::fromLines (settings.getValue (key)))
        if (f.isNotEmpty())
            list.push_back (f.toStdString());

    return list;
}

void setList (juce::PropertySet& settings, const char* key, const std::vector<std::string>& list)
{
    juce::StringArray lines;

    for (const auto& f : list)
        lines.add (juce::String::fromUTF8 (f.c_str()));

    settings.setValue (key, lines.joinIntoString ("\n"));
}

bool contains (const std::vector<std::string>& list, const std::string& item)
{
    return std::find (list.begin(), list.end(), item) != list.end();
}

// Another program may have changed the file since it was read: under the file's lock, its
// changes are read first, and this one saved at once rather than at quit. Without the lock (a
// folder that cannot be written), the change is still made here and the save tried.
template <typename Change>
void change (juce::PropertySet& settings, Change&& apply)
{
    // A plain PropertySet that is not a file is only changed in memory: nothing is locked,
    // reloaded or saved.
    auto* file = dynamic_cast<juce::PropertiesFile*> (&settings);
    std::optional<FileLock> lock;
    std::string error;

    if (file != nullptr)
    {
        // The lock lives until change returns, so it covers the reload, the edit and the save.
        lock.emplace (file->getFile(), error);
        file->reload();
    }

    apply();

    if (file != nullptr)
        file->saveIfNeeded();
}

} // namespace

std::vector<std::string> FolderSettings::foldersOf (juce::PropertySet& settings, const std::vector<std::string>& standard)
{
    if (auto* file = dynamic_cast<juce::PropertiesFile*> (&settings))
        file->reload();

    const auto removed = listOf (settings, removedKey);
    std::vector<std::string> folders;

    for (const auto& f : standard)
        if (! contains (removed, f))
            folders.push_back (f);

    // Example: standard {A,B}, removed {B}, added {A,C} gives {A,C}, with A listed once.
    for (const auto& f : listOf (settings, addedKey))
        if (! contains (folders, f))
            folders.push_back (f);

    return folders;
}

void FolderSettings::add (juce::PropertySet& settings, const std::string& folder, const std::vector<std::string>& standard)
{
    change (settings, [&]
    {
        // Adding a standard folder only takes it off the removed list; it is never stored as
        // added.
        if (contains (standard, folder))
        {
            auto removed = listOf (settings, removedKey);
            removed.erase (std::remove (removed.begin(), removed.end(), folder), removed.end());
            setList (settings, removedKey, removed);
            return;
        }

        auto added = listOf (settings, addedKey);

        if (! contains (added, folder))
            added.push_back (folder);

        setList (settings, addedKey, added);
    });
}

void FolderSettings::remove (juce::PropertySet& settings, const std::string& folder, const std::vector<std::string>& standard)
{
    change (settings, [&]
    {
        if (contains (standard, folder))
        {
            auto removed = listOf (settings, removedKey);

            if (! contains (removed, folder))
                removed.push_back (folder);

            setList (settings, removedKey, removed);
        }

        // This also runs for standard folders, so a copy in the added list cannot bring one back.
        auto added = listOf (settings, addedKey);
        added.erase (std::remove (added.begin(), added.end(), folder), added.end());
        setList (settings, addedKey, added);
    });
}

} // namespace brimvax
