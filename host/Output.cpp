/*
 * Turns a run's per-format reports into the text people read on standard error and writes text out
 * whole. summaryText decides which formats to show through hasNothing, then formatSummaryText
 * builds each one's totals line and its failures grouped by outcome name, adding each failed
 * plug-in's captured output through indented when verbose. filesWithPlugins supplies the
 * withPlugins counts those totals use, and writeAll reports a stream's failure as the system's
 * error text.
 */
#include "Output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace brimvax::cli
{

namespace
{

// Each line of `captured` behind `indent`; nothing for nothing.
std::string indented (const std::string& captured, const std::string& indent)
{
    // Splits on '\n' only; a final newline adds no empty line, but an empty line in the middle
    // still gets its indent, so "a\r\n\nb" with "  " gives "  a\n  \n  b\n".
    std::string out;
    size_t start = 0;

    while (start < captured.size())
    {
        auto end = captured.find ('\n', start);
        end = end == std::string::npos ? captured.size() : end;
        auto line = captured.substr (start, end - start);

        // Strips a carriage return so CRLF output does not carry one into the summary.
        if (! line.empty() && line.back() == '\r')
            line.pop_back();

        out += indent + visibleText (line) + "\n";
        // With no newline left, end is the size, so start passes it and the loop ends.
        start = end + 1;
    }

    return out;
}

} // namespace

size_t filesWithPlugins (const ScanCache& cache, const std::vector<std::string>& files)
{
    return (size_t) std::count_if (files.begin(), files.end(), [&] (const std::string& file)
    {
        // A file the cache has no entry for, or an empty entry for, is not counted.
        const auto found = cache.found.find (file);
        return found != cache.found.end() && ! found->second.empty();
    });
}

namespace
{

bool hasNothing (const FormatSummary& f)
{
    return f.report.plugins.empty() && f.report.failures.empty() && f.report.scanned == 0 && f.report.unchanged == 0 && ! f.incomplete;
}

std::string formatSummaryText (const FormatSummary& format, bool verbose, bool colour)
{
    const auto paint = [colour] (const char* code, const std::string& s)
    {
        // Wraps the text in an SGR colour code and resets it right after, so colours never leak
        // into the next text.
        return colour ? std::string ("\x1b[") + code + "m" + s + "\x1b[0m" : s;
    };

    const auto& run = format.report;
    // LADSPA items are libraries; every other format's are bundles.
    const auto [one, many] = format.format == "LADSPA" ? std::pair { " library", " libraries" } : std::pair { " bundle", " bundles" };
    // Counts items with plug-in types plus failed ones: 3 with types and 1 failure read "4
    // bundles".
    const auto items = format.withPlugins + run.failures.size();
    std::string out = "brimvax-scan: " + format.format + ": " + std::to_string (items) + (items == 1 ? one : many)
                      + " (" + std::to_string (run.scanned) + " scanned, " + std::to_string (run.unchanged) + " unchanged): "
                      + std::to_string (run.plugins.size()) + (run.plugins.size() == 1 ? " plug-in type in " : " plug-in types in ") + std::to_string (format.withPlugins)
                      + (format.withPlugins == 1 ? one : many) + ", "
                      + paint (run.failures.empty() ? "32" : "31", std::to_string (run.failures.size()) + " failed") + "\n";

    // A std::map orders the outcome groups by name; its pointers stay valid while `format` lives.
    std::map<std::string, std::vector<const FailureReport*>> byOutcome;

    for (const auto& f : run.failures)
        byOutcome[nameOf (f.outcome)].push_back (&f);

    for (const auto& [outcome, failures] : byOutcome)
    {
        out += "  " + paint ("1;31", outcome) + ": " + std::to_string (failures.size()) + "\n";

        for (const auto* f : failures)
        {
            out += "    " + visibleText (f->file) + ": " + visibleText (f->detail) + "\n";

            if (verbose)
            {
                if (! f->stdoutText.empty())
                    out += "      " + paint ("2", "standard output:") + "\n" + indented (f->stdoutText, "        ");

                if (! f->stderrText.empty())
                    out += "      " + paint ("2", "standard error:") + "\n" + indented (f->stderrText, "        ");

                if (f->stdoutText.empty() && f->stderrText.empty())
                    out += "      " + paint ("2", "(printed nothing)") + "\n";
            }
        }
    }

    return out;
}

} // namespace

std::string summaryText (const std::vector<FormatSummary>& formats, bool verbose, bool colour)
{
    // all_of is true for an empty vector, but then nothing is printed; when every format is empty,
    // all are shown so that the run still reports each one.
    const bool allEmpty = std::all_of (formats.begin(), formats.end(), hasNothing);
    std::string out;

    for (const auto& format : formats)
        if (allEmpty || ! hasNothing (format))
            out += formatSummaryText (format, verbose, colour);

    return out;
}

bool writeAll (std::FILE* stream, const std::string& text, std::string& error)
{
    // A short write or a failed flush both count as failure.
    const bool ok = std::fwrite (text.data(), 1, text.size(), stream) == text.size() && std::fflush (stream) == 0;

    if (! ok)
        error = std::strerror (errno != 0 ? errno : EIO);

    return ok;
}

} // namespace brimvax::cli
