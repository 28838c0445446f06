#include "brimvax_RunReport.h"

#include <set>

namespace brimvax
{

RunReport reportOf (const ScanCache& cache, const std::vector<std::string>& files, size_t scanned, size_t unchanged)
{
    RunReport report;
    report.scanned = scanned;
    report.unchanged = unchanged;

    for (const auto& file : files)
    {
        if (const auto f = cache.found.find (file); f != cache.found.end())
            report.plugins.insert (report.plugins.end(), f->second.begin(), f->second.end());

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

std::vector<std::string> filesIn (const ScanCache& cache)
{
    std::set<std::string> files;

    for (const auto& [file, _] : cache.found)    files.insert (file);
    for (const auto& [file, _] : cache.failures) files.insert (file);

    return { files.begin(), files.end() };
}

} // namespace brimvax
