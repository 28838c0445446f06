#pragma once

// The files a manager lists: the bundles its folders hold now (found as a scan finds them, links
// followed, each under its one spelling) and the ones scanned by hand (dropped on the window), so
// that what a removed folder held leaves the lists while it stays in the cache.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace brimvax
{

class ListedFiles
{
public:
    ListedFiles() = default;   // every file

    // The plug-in files (bundles, libraries) below each format's folders (walked: for a worker
    // thread); with a format found without folders (Audio Unit), every file.
    static ListedFiles inFolders (const std::map<std::string, std::vector<std::string>>& foldersByFormat);

    // These files only, such as the ones a run found in the folders.
    explicit ListedFiles (const std::vector<std::string>& files);

    void add (const std::set<std::string>& files);
    bool contains (const std::string& file) const;

    // Takes out of `cache` (a copy to show) what is not listed; returns how many files.
    size_t leaveOutOthers (ScanCache&) const;

private:
    bool everything = true;
    std::set<std::string> files;
};

} // namespace brimvax
