// brimvax-scan: scans a whole plug-in library with one Brimvax_Scanner process per plug-in, several
// at once, each with a time limit, and keeps what it learnt in a cache so that the next run
// scans only what is new or changed.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

using brimvax::CacheLock;
using brimvax::ScanCache;

namespace
{

const char* const usage =
    "usage: brimvax-scan [--format VST3|AudioUnit] [--jobs N] [--timeout SECONDS] [--cache FILE]\n"
    "                    [--retry-failed] [--json] [--scanner PATH] [PATH...]\n";

// Set by SIGINT and SIGTERM; `stopScans` also when the cache cannot be written. The queue watches
// `stopScans`. Lock-free atomics, so the handler may set them.
std::atomic<bool> interrupted { false }, stopScans { false };

void requestStop (int)
{
    interrupted = true;
    stopScans = true;
}

struct Options
{
    std::string format = "VST3";
    int jobs = (int) std::max (1u, std::thread::hardware_concurrency());
    double timeout = 30;
    std::string cache, scanner;
    bool retryFailed = false, json = false;
    std::vector<std::string> paths;
};

int usageError (const std::string& message)
{
    std::cerr << "brimvax-scan: " << message << "\n" << usage;
    return 1;
}

std::optional<double> numberFrom (const std::string& text)
{
    try
    {
        size_t used = 0;
        const auto value = std::stod (text, &used);
        return used == text.size() && value > 0 ? std::optional<double> (value) : std::nullopt;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

bool isBundle (const juce::File& f)
{
    return f.getFileName().endsWithIgnoreCase (".vst3");
}

// Bundles below `folder`, never inside a bundle, following links without going round in circles.
void findBundles (const juce::File& folder, std::set<std::pair<dev_t, ino_t>>& visited, std::vector<std::string>& out)
{
    struct stat s {};

    if (stat (folder.getFullPathName().toRawUTF8(), &s) != 0 || ! visited.insert ({ s.st_dev, s.st_ino }).second)
        return;

    auto children = folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false);
    children.sort();

    for (const auto& child : children)
    {
        if (isBundle (child))
            out.push_back (child.getFullPathName().toStdString());
        else if (child.isDirectory())
            findBundles (child, visited, out);
    }
}

std::vector<std::string> defaultFolders()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
   #if JUCE_MAC
    return { home.getChildFile ("Library/Audio/Plug-Ins/VST3").getFullPathName().toStdString(), "/Library/Audio/Plug-Ins/VST3" };
   #else
    return { home.getChildFile (".vst3").getFullPathName().toStdString(), "/usr/lib/vst3", "/usr/local/lib/vst3" };
   #endif
}

juce::File defaultCache (const std::string& format)
{
    const auto name = "brimvax/scan-" + format + ".xml";
   #if JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Caches").getChildFile (name);
   #else
    const auto* xdg = std::getenv ("XDG_CACHE_HOME");
    const auto base = xdg != nullptr && *xdg == '/' ? juce::File (xdg)
                                                    : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
    return base.getChildFile (name);
   #endif
}

std::string jsonString (const juce::String& text)
{
    std::string out = "\"";

    for (const auto c : text.toStdString())
    {
        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if ((unsigned char) c < 0x20)
                {
                    char escape[8];
                    std::snprintf (escape, sizeof (escape), "\\u%04x", (unsigned) c);
                    out += escape;
                }
                else
                {
                    out += c;
                }
        }
    }

    return out + "\"";
}

std::string clock (double seconds)
{
    const auto s = (long) seconds;
    char text[32];
    std::snprintf (text, sizeof (text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

int main (int argc, char* argv[])
{
    Options options;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string>
        {
            return i + 1 < argc ? std::optional<std::string> (argv[++i]) : std::nullopt;
        };

        if (arg == "--format")
        {
            const auto v = value();
            if (! v || (*v != "VST3" && *v != "AudioUnit"))
                return usageError ("--format takes VST3 or AudioUnit");
            options.format = *v;
        }
        else if (arg == "--jobs" || arg == "--timeout")
        {
            const auto v = value();
            const auto n = v ? numberFrom (*v) : std::nullopt;
            if (! n || (arg == "--jobs" && *n != (int) *n))
                return usageError (arg + " takes a positive " + (arg == "--jobs" ? "whole number" : "number"));
            (arg == "--jobs" ? (void) (options.jobs = (int) *n) : (void) (options.timeout = *n));
        }
        else if (arg == "--cache" || arg == "--scanner")
        {
            const auto v = value();
            if (! v || v->empty())
                return usageError (arg + " takes a path");
            (arg == "--cache" ? options.cache : options.scanner) = *v;
        }
        else if (arg == "--retry-failed") options.retryFailed = true;
        else if (arg == "--json")         options.json = true;
        else if (arg == "--help" || arg == "-h") { std::cout << usage; return 0; }
        else if (arg.rfind ("--", 0) == 0) return usageError ("unknown option " + arg);
        else options.paths.push_back (arg);
    }

    // What to scan.
    std::vector<std::string> items;

    if (options.format == "AudioUnit")
    {
       #if JUCE_PLUGINHOST_AU && JUCE_MAC
        juce::AudioUnitPluginFormat audioUnits;
        for (const auto& id : audioUnits.searchPathsForPlugins ({}, true, false))
            items.push_back (id.toStdString());
       #else
        return usageError ("this platform has no Audio Unit support");
       #endif
    }
    else
    {
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        std::set<std::pair<dev_t, ino_t>> visited;

        for (const auto& path : options.paths.empty() ? defaultFolders() : options.paths)
        {
            const auto f = cwd.getChildFile (juce::String::fromUTF8 (path.c_str()));

            if (! f.exists())
            {
                if (! options.paths.empty())
                    return usageError ("no such bundle or folder: " + path);
                continue;
            }

            if (isBundle (f))
                items.push_back (f.getFullPathName().toStdString());
            else if (f.isDirectory())
                findBundles (f, visited, items);
            else
                return usageError ("not a bundle or folder: " + path);
        }

        std::sort (items.begin(), items.end());
        items.erase (std::unique (items.begin(), items.end()), items.end());
    }

    const auto scanner = options.scanner.empty()
        ? juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Brimvax_Scanner")
        : juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (options.scanner.c_str()));

    if (access (scanner.getFullPathName().toRawUTF8(), X_OK) != 0)
    {
        std::cerr << "brimvax-scan: no scanner at " << scanner.getFullPathName() << "\n";
        return 2;
    }

    const auto cacheFile = options.cache.empty() ? defaultCache (options.format)
                                                 : juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (options.cache.c_str()));
    const CacheLock lock (cacheFile);

    if (! lock.isHeld())
    {
        std::cerr << "brimvax-scan: " << lock.error() << "\n";
        return 2;
    }

    std::string warning;
    auto cache = ScanCache::load (cacheFile, warning);

    if (! warning.empty())
        std::cerr << "brimvax-scan: warning: " << warning << "\n";

    // Plug-ins that are gone leave the cache; unchanged ones are not scanned again.
    std::vector<std::string> gone;
    for (const auto& [file, _] : cache.found)    gone.push_back (file);
    for (const auto& [file, _] : cache.failures) gone.push_back (file);
    const std::unordered_set<std::string> discovered (items.begin(), items.end());
    for (const auto& file : gone)
        if (options.format == "VST3" && discovered.count (file) == 0 && ! juce::File (juce::String::fromUTF8 (file.c_str())).exists())
            cache.forget (file);

    std::vector<std::string> toScan;
    std::unordered_map<std::string, brimvax::Fingerprint> fingerprints;   // of each bundle to scan, before its scan
    size_t skipped = 0;

    for (const auto& item : items)
    {
        const auto now = brimvax::fingerprintOf (options.format, item);

        if (brimvax::decideScan (cache.entryFor (item), now, options.retryFailed) == brimvax::ScanDecision::unchanged)
        {
            ++skipped;
        }
        else
        {
            toScan.push_back (item);
            fingerprints.emplace (item, now);
        }
    }

    // Largest bundles first: with several jobs, a slow plug-in started last would leave the other
    // jobs idle at the end of the run.
    if (options.format == "VST3" && options.jobs > 1)
    {
        std::stable_sort (toScan.begin(), toScan.end(), [&] (const auto& a, const auto& b)
                          { return fingerprints.at (a).binarySize() > fingerprints.at (b).binarySize(); });
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    // Progress, on a terminal only.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> running;
    std::vector<std::pair<std::string, brimvax::ScanResult>> failuresNow;
    size_t done = 0, typesFound = 0;
    bool finished = false, cacheBroken = false;
    std::string cacheError;
    const auto startedAt = std::chrono::steady_clock::now();
    const bool terminal = isatty (2) != 0;

    const auto progressLine = [&]
    {
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - startedAt).count();
        std::string names;
        for (const auto& r : running)
            names += (names.empty() ? "" : ", ") + juce::File (r).getFileName().toStdString();
        const auto left = done > 0 ? elapsed / (double) done * (double) (toScan.size() - done) : 0.0;
        return "\r\x1b[K[" + std::to_string (done) + "/" + std::to_string (toScan.size()) + "] "
               + std::to_string (typesFound) + " types, " + std::to_string (failuresNow.size()) + " failures"
               + (names.empty() ? "" : " | scanning " + names) + " | " + clock (elapsed)
               + (done > 0 ? ", about " + clock (left) + " left" : "");
    };

    std::thread progress ([&]
    {
        if (! terminal)
            return;

        std::unique_lock l (mutex);

        while (! finished)
        {
            std::cerr << progressLine() << std::flush;
            changed.wait_for (l, std::chrono::milliseconds (500));
        }

        std::cerr << "\r\x1b[K" << std::flush;
    });

    // Finished scans go to the cache and its journal on the writer's thread.
    brimvax::CacheWriter writer (cache, cacheFile, [] { stopScans = true; });

    brimvax::QueueOptions queue { scanner.getFullPathName().toStdString(), options.format, options.timeout, options.jobs };
    brimvax::scanAll (toScan, queue, stopScans,
        [&] (const std::string& item)
        {
            const std::lock_guard l (mutex);
            running.push_back (item);
            changed.notify_all();
        },
        [&] (const std::string& item, brimvax::ScanResult&& result)
        {
            const std::lock_guard l (mutex);
            running.erase (std::find (running.begin(), running.end(), item));
            ++done;

            if (result.outcome == brimvax::ScanOutcome::found)
                typesFound += result.descriptions.size();
            else
                failuresNow.emplace_back (item, result);

            writer.record (item, fingerprints.at (item), std::move (result));
            changed.notify_all();
        });

    {
        const std::lock_guard l (mutex);
        finished = true;
        changed.notify_all();
    }

    progress.join();

    // The journal holds each finished scan; the cache file is written whole once, here.
    cacheBroken = ! writer.finish (cacheError);

    if (cacheBroken)
        std::cerr << "brimvax-scan: " << cacheError << "\n";

    size_t known = 0;
    for (const auto& [_, d] : cache.found)
        known += d.size();

    std::cerr << "brimvax-scan: " << done << " scanned, " << skipped << " unchanged, " << known
              << " plug-in types known, " << cache.failures.size() << " without a plug-in" << "\n";

    for (const auto& [file, result] : failuresNow)
        std::cerr << "  " << file << ": " << brimvax::nameOf (result.outcome) << " (" << result.detail << ")\n";

    if (options.json)
    {
        std::string json = "{\"scanned\": " + std::to_string (done) + ", \"skipped\": " + std::to_string (skipped) + ", \"plugins\": [";
        bool first = true;

        for (const auto& [_, descriptions] : cache.found)
        {
            for (const auto& d : descriptions)
            {
                const auto xml = d.createXml();
                json += first ? "\n  {" : ",\n  {";
                first = false;

                for (int i = 0; i < xml->getNumAttributes(); ++i)
                    json += (i > 0 ? ", " : "") + jsonString (xml->getAttributeName (i)) + ": " + jsonString (xml->getAttributeValue (i));

                json += "}";
            }
        }

        json += "],\n \"failures\": [";
        first = true;

        for (const auto& [file, failure] : cache.failures)
        {
            json += (first ? "\n  {" : ",\n  {") + std::string ("\"file\": ") + jsonString (juce::String::fromUTF8 (file.c_str()))
                    + ", \"outcome\": " + jsonString (brimvax::nameOf (failure.outcome))
                    + ", \"detail\": " + jsonString (juce::String::fromUTF8 (failure.detail.c_str())) + "}";
            first = false;
        }

        std::cout << json << "]}\n" << std::flush;
    }

    if (interrupted)
        return 130;

    return cacheBroken ? 2 : 0;
}
