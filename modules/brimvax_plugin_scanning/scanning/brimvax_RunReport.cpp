/*
 * Turns the scan cache into what a run shows: reportOf copies the cache's descriptions and
 * failures for the given files, in the files' order. leaveOutFilesNotThere takes out of a cache
 * copy the files whose folder is gone, using filesIn for the sorted union of found and failed
 * keys.
 */
#include "brimvax_RunReport.h"

#include <set>
#include <unordered_map>

#include <sys/stat.h>

namespace brimvax
{

RunReport reportOf (const ScanCache& cache, const std::vector<std::string>& files, size_t scanned, size_t unchanged)
{
    RunReport report;
    report.scanned = scanned;
    report.unchanged = unchanged;

    // A file can add both plugins and a failure, or neither when the cache has no entry for it.
    for (const auto& file : files)
    {
        if (const auto f = cache.found.find (file); f != cache.found.end())
            for (const auto& d : f->second)
                report.plugins.push_back ({ d, file });

        if (const auto f = cache.failures.find (file); f != cache.failures.end())
        {
            FailureReport failure;
            failure.file = file;
            failure.outcome = f->second.outcome;
            failure.detail = f->second.detail;
            failure.facts = f->second.facts;
            failure.types = f->second.types;
            failure.exitStatus = f->second.exitStatus;
            failure.signal = f->second.signal;
            failure.seconds = f->second.seconds;
            failure.stdoutText = f->second.stdoutTail;
            failure.stderrText = f->second.stderrTail;
            report.failures.push_back (std::move (failure));
        }
    }

    return report;
}

size_t leaveOutFilesNotThere (ScanCache& cache)
{
    std::unordered_map<std::string, bool> folderIsThere;
    std::vector<std::string> gone;

    // filesIn is copied out first, so erasing from the cache below cannot disturb this loop.
    for (const auto& file : filesIn (cache))
    {
        const auto slash = file.find_last_of ('/');

        // Only absolute paths are checked: an identifier has no folder to look at.
        if (file.empty() || file[0] != '/' || slash == std::string::npos)
            continue;   // an identifier, not a path

        // The file's parent folder: "/a/b.vst3" gives "/a", and "/x" gives "/".
        const auto folder = slash == 0 ? std::string ("/") : file.substr (0, slash);
        // try_emplace adds each folder once, so stat runs once per folder, however many files it
        // holds.
        auto [known, added] = folderIsThere.try_emplace (folder, false);

        if (added)
        {
            struct stat s {};
            // stat follows links, so a link to a folder that is there counts as there.
            known->second = stat (folder.c_str(), &s) == 0 && S_ISDIR (s.st_mode);
        }

        if (! known->second)
            gone.push_back (file);
    }

    // Erased only after the walk, from all three maps, so no fingerprint outlives its file's
    // entries.
    for (const auto& file : gone)
    {
        cache.found.erase (file);
        cache.failures.erase (file);
        cache.fingerprints.erase (file);
    }

    return gone.size();
}

std::vector<std::string> filesIn (const ScanCache& cache)
{
    std::set<std::string> files;

    for (const auto& [file, _] : cache.found)    files.insert (file);
    for (const auto& [file, _] : cache.failures) files.insert (file);

    return { files.begin(), files.end() };
}

} // namespace brimvax
