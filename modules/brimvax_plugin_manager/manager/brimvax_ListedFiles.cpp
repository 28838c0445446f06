namespace brimvax
{

ListedFiles ListedFiles::inFolders (const std::map<std::string, std::vector<std::string>>& foldersByFormat)
{
    ListedFiles listed (std::vector<std::string> {});

    for (const auto& [format, folders] : foldersByFormat)
    {
        if (format == "AudioUnit")
            return {};

        // No folders is none, not the standard ones a walk of no paths would search.
        if (folders.empty())
            continue;

        auto found = discoverPlugins (format, folders);
        listed.files.insert (found.bundles.begin(), found.bundles.end());
        listed.files.insert (found.invalidNames.begin(), found.invalidNames.end());
    }

    return listed;
}

ListedFiles::ListedFiles (const std::vector<std::string>& f) : everything (false), files (f.begin(), f.end()) {}

void ListedFiles::add (const std::set<std::string>& more)
{
    files.insert (more.begin(), more.end());
}

bool ListedFiles::contains (const std::string& file) const
{
    return everything || files.count (file) != 0;
}

size_t ListedFiles::leaveOutOthers (ScanCache& cache) const
{
    if (everything)
        return 0;

    size_t n = 0;

    for (const auto& file : filesIn (cache))
        if (files.count (file) == 0)
        {
            cache.forget (file);   // from a copy that is shown, never saved
            ++n;
        }

    return n;
}

} // namespace brimvax
