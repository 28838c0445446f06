// brimvax::OutOfProcessScanner as JUCE's KnownPluginList uses it: which outcomes blacklist a file,
// what a scan adds, and how a stopped thread-pool job ends a running scan; LV2 and LADSPA through
// brimvax-format-scanner, with JUCE's own formats and PluginDirectoryScanner.

#include "FormatRun.h"
#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

const juce::File scannerFile { SCANNER_PATH };

TEST (OutOfProcessScanner, OnlyThePluginsOwnFaultsBlacklistAFile)
{
    const std::pair<const char*, bool> cases[] {
        { "found", true },
        { "nothingFound", true },
        { "usageError", true },
        { "formatNotFound", true },
        { "couldNotStart", true },
        { "cancelled", true },
        { "crashed", false },
        { "timedOut", false },
        { "badReport", false },
        { "outOfMemory", false },   // where the scan runner tells it apart
    };

    for (const auto& [name, loaded] : cases)
    {
        if (const auto outcome = brimvax::outcomeNamed (name))
        {
            EXPECT_EQ (brimvax::countsAsLoaded (*outcome), loaded) << name;
        }
    }
}

struct FixtureCase
{
    const char* fixture;   // nullptr: an empty bundle
    double timeout;
    bool loaded;
    int descriptions;
};

TEST (OutOfProcessScanner, ScansEachFileInAProcessOfItsOwn)
{
    const FixtureCase cases[] {
        { "TapeEcho", 60, true, 2 },
        { "Buses", 60, true, 2 },
        { "CrashInInitialize", 60, false, 0 },
        { "ThrowInInitialize", 60, false, 0 },
        { "Hang", 2, false, 0 },
        { nullptr, 60, true, 0 },
        // The scanner's own ways of ending, from plug-in code: after the probe, the plug-in's fault.
        { "ExitTwoAtLoad", 60, false, 0 },
        { "FormatNotFoundInGetFactory", 60, false, 0 },
        { "UsageErrorInInitialize", 60, false, 0 },
    };

    Sandbox sandbox;
    juce::VST3PluginFormat format;

    for (const auto& c : cases)
    {
        const auto name = std::string (c.fixture != nullptr ? c.fixture : "Empty");
        const auto bundle = c.fixture != nullptr ? copyFixture (c.fixture, sandbox / (name + ".vst3"))
                                                 : makeEmptyBundle (sandbox / (name + ".vst3"));
        const juce::String file (bundle.string());

        brimvax::OutOfProcessScanner scanner (scannerFile, c.timeout);
        juce::OwnedArray<juce::PluginDescription> found;
        EXPECT_EQ (scanner.findPluginTypesFor (format, found, file), c.loaded) << name;
        EXPECT_EQ (found.size(), c.descriptions) << name;

        for (const auto* d : found)
        {
            EXPECT_EQ (d->fileOrIdentifier, file) << name;
            EXPECT_EQ (d->pluginFormatName, "VST3") << name;
        }
    }
}

// JUCE scans in several threads at once with one custom scanner: the scanner file is probed once
// for all of them, before the first scan.
TEST (OutOfProcessScanner, ProbesTheScannerOnceForThreadsThatScanAtOnce)
{
    Sandbox sandbox;
    const auto log = sandbox / "runs.log";
    const auto wrapper = sandbox / "logging-scanner";
    writeFile (wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec " SCANNER_PATH " \"$@\"\n");
    chmod (wrapper.c_str(), 0755);

    brimvax::OutOfProcessScanner scanner ((juce::File (wrapper.string())));
    constexpr int threads = 4;
    std::vector<juce::String> files;
    for (int i = 0; i < threads; ++i)
        files.push_back (copyFixture (i == 0 ? "ExitTwoAtLoad" : "TapeEcho", sandbox / ("P" + std::to_string (i) + ".vst3")).string());

    juce::VST3PluginFormat format;
    std::vector<std::pair<bool, int>> results (threads);
    std::vector<std::thread> scans;
    for (int i = 0; i < threads; ++i)
        scans.emplace_back ([&, i]
        {
            juce::OwnedArray<juce::PluginDescription> found;
            const auto loaded = scanner.findPluginTypesFor (format, found, files[(size_t) i]);
            results[(size_t) i] = { loaded, found.size() };
        });
    for (auto& t : scans)
        t.join();

    EXPECT_EQ (results, (std::vector<std::pair<bool, int>> { { false, 0 }, { true, 2 }, { true, 2 }, { true, 2 } }));

    std::map<std::string, int> runs;
    std::ifstream lines (log);
    for (std::string line; std::getline (lines, line);)
        ++runs[line];

    std::map<std::string, int> expected { { "", 1 }, { std::string ("VST3 ") + brimvax::probePath, 1 } };
    for (const auto& f : files)
        expected["VST3 " + f.toStdString()] = 1;
    EXPECT_EQ (runs, expected);
    EXPECT_EQ (scanner.getScannerProblem ("VST3"), "");
}

// A scanner that fails its probe says nothing about the plug-ins: no file is blacklisted, and the
// host can ask why nothing was found.
TEST (OutOfProcessScanner, AScannerThatFailsItsProbeBlacklistsNothing)
{
    Sandbox sandbox;
    const auto broken = sandbox / "broken-scanner";
    writeFile (broken, "#!/bin/sh\necho 'Format not found.' >&2\nexit 2\n");
    chmod (broken.c_str(), 0755);

    juce::KnownPluginList list;
    list.setCustomScanner (std::make_unique<brimvax::OutOfProcessScanner> (juce::File (broken.string())));
    juce::VST3PluginFormat format;

    for (const auto* fixture : { "TapeEcho", "ExitTwoAtLoad" })
    {
        juce::OwnedArray<juce::PluginDescription> found;
        list.scanAndAddFile (copyFixture (fixture, sandbox / (std::string (fixture) + ".vst3")).string(), false, found, format);
        EXPECT_EQ (found.size(), 0) << fixture;
    }

    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << list.getBlacklistedFiles().joinIntoString (", ");

    brimvax::OutOfProcessScanner scanner ((juce::File (broken.string())));
    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_TRUE (scanner.findPluginTypesFor (format, found, (sandbox / "TapeEcho.vst3").string()));
    EXPECT_EQ (scanner.getScannerProblem ("VST3"), "the scanner has no format named VST3");
}

// The report is the scanner's standard output, which plug-ins share: the file and format it
// names are replaced with the ones that were scanned.
TEST (OutOfProcessScanner, AReportAboutAnotherFileIsAFailure)
{
    Sandbox sandbox;
    const auto liar = sandbox / "liar";
    // It answers the scanner's probe as the scanner does, and lies only when given a plug-in.
    writeFile (liar, "#!/bin/sh\n"
                     "if [ $# -lt 2 ] || [ \"$2\" = " + std::string (brimvax::probePath) + " ]; then exec " SCANNER_PATH " \"$@\"; fi\n"
                     "echo ---BRIMVAX_SCANNER_RESULT_START---\n"
                     "echo '<?xml version=\"1.0\" encoding=\"UTF-8\"?>'\n"
                     "echo '<PluginList><PLUGIN name=\"Elsewhere\" format=\"AudioUnit\" category=\"Fx\" manufacturer=\"M\""
                     " version=\"1\" file=\"/usr/lib/vst3/Other.vst3\" uniqueId=\"1\" isInstrument=\"0\" fileTime=\"0\""
                     " infoUpdateTime=\"0\" numInputs=\"2\" numOutputs=\"2\" isShell=\"0\" hasARAExtension=\"0\" uid=\"1\"/></PluginList>'\n"
                     "echo ---BRIMVAX_SCANNER_RESULT_END---\n");
    chmod (liar.c_str(), 0755);
    const juce::String file ((sandbox / "Mine.vst3").string());

    brimvax::OutOfProcessScanner scanner (juce::File (liar.string()));
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;

    EXPECT_FALSE (scanner.findPluginTypesFor (format, found, file));
    EXPECT_EQ (found.size(), 0);
}

// JUCE's plug-in list component scans in thread-pool jobs and stops them with signalJobShouldExit.
class ScanJob : public juce::ThreadPoolJob
{
public:
    ScanJob (juce::KnownPluginList& l, juce::String f) : ThreadPoolJob ("scan"), list (l), file (std::move (f)) {}

    JobStatus runJob() override
    {
        started = true;
        juce::OwnedArray<juce::PluginDescription> found;
        list.scanAndAddFile (file, false, found, format);
        return jobHasFinished;
    }

    std::atomic<bool> started { false };

private:
    juce::KnownPluginList& list;
    juce::String file;
    juce::VST3PluginFormat format;
};

// This test process's child whose command line names `bundle`: its scanner, once it has started
// the program (before that it is a copy of this process); -1 when there is none.
pid_t scannerOf (const fs::path& bundle)
{
    for (const auto child : childrenOf (getpid()))
        if (readFile ("/proc/" + std::to_string (child) + "/cmdline").find (bundle.string()) != std::string::npos)
            return child;

    return -1;
}

TEST (OutOfProcessScanner, AStoppedJobEndsItsScanWithoutBlacklisting)
{
    // The second moves its scanner into this test process's own group, which nothing may signal.
    for (const auto* fixture : { "Hang", "JoinTheHostsGroupAndHang" })
    {
        const bool joinsOurGroup = std::string (fixture) != "Hang";
        Sandbox sandbox;
        const auto bundle = copyFixture (fixture, sandbox / (std::string (fixture) + ".vst3"));

        juce::KnownPluginList list;
        list.setCustomScanner (std::make_unique<brimvax::OutOfProcessScanner> (scannerFile, 600.0));

        juce::ThreadPool pool (juce::ThreadPoolOptions{}.withNumberOfThreads (1));
        ScanJob job (list, juce::String (bundle.string()));
        pool.addJob (&job, false);

        pid_t scanner = -1;
        EXPECT_TRUE (eventually ([&]
        {
            scanner = scannerOf (bundle);
            return scanner > 0 && (! joinsOurGroup || getpgid (scanner) == getpgrp());
        })) << fixture;
        std::this_thread::sleep_for (std::chrono::milliseconds (500));

        // Well inside the scan's own limit of ten minutes.
        const bool stopped = pool.removeJob (&job, true, 30 * 1000);
        EXPECT_TRUE (stopped) << fixture;

        // Otherwise the scanner is ended here, by its pid, so that the job can end.
        if (! stopped && scanner > 0)
        {
            kill (scanner, SIGKILL);
            pool.waitForJobToFinish (&job, -1);
        }

        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << fixture;
    }
}

} // namespace

namespace
{

// A variable of this process's environment, set for a test and put back after it: JUCE's LV2
// format, made in this process, and the scanners it starts read the same LV2_PATH.
class ScopedVariable
{
public:
    ScopedVariable (const char* n, const std::string& value) : name (n)
    {
        if (const auto* old = std::getenv (name))
            previous = old;
        setenv (name, value.c_str(), 1);
    }

    ~ScopedVariable()
    {
        if (previous)
            setenv (name, previous->c_str(), 1);
        else
            unsetenv (name);
    }

private:
    const char* name;
    std::optional<std::string> previous;
};

// What JUCE's PluginDirectoryScanner makes of a folder with the custom scanner: the types found
// (format: name), the files blacklisted and the files that failed, by file name.
struct DirectoryScan
{
    std::multiset<std::string> types;
    std::set<std::string> blacklisted, failed;
};

DirectoryScan scanFolder (juce::AudioPluginFormat& format, const fs::path& folder, const fs::path& pedal,
                          std::unique_ptr<brimvax::OutOfProcessScanner> custom)
{
    juce::KnownPluginList list;
    list.setCustomScanner (std::move (custom));
    DirectoryScan scan;

    {
        juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.string()), true, juce::File (pedal.string()));
        for (juce::String name; scanner.scanNextFile (true, name);)
            ;
        for (const auto& f : scanner.getFailedFiles())
            scan.failed.insert (fs::path (f.toStdString()).filename().string());
    }

    for (const auto& d : list.getTypes())
        scan.types.insert (d.pluginFormatName.toStdString() + ": " + d.name.toStdString());
    for (const auto& f : list.getBlacklistedFiles())
        scan.blacklisted.insert (fs::path (f.toStdString()).filename().string());
    return scan;
}

// LADSPA through brimvax-format-scanner, a process per library: each library that crashes, hangs or
// takes memory without bound costs only itself, and is blacklisted as a VST3 bundle that does so is.
TEST (OutOfProcessScanner, ScansLadspaLibrariesInTheFormatScanner)
{
    Sandbox sandbox;
    const auto folder = sandbox / "ladspa";
    fs::create_directories (folder);
    for (const auto* library : { "amp.so", "delay.so" })
        fs::copy_file (corpusLadspa (library), folder / library);
    for (const auto* fixture : { "CrashInDescriptor", "HangInInstantiate", "AllocateWithoutBound" })
        fs::copy_file (ladspaFixture (fixture), folder / (std::string (fixture) + ".so"));
    writeFile (folder / "NotALibrary.so", "not a library");

    auto custom = std::make_unique<brimvax::OutOfProcessScanner> (scannerFile, 3.0);
    custom->setMemoryLimit (200 << 20);
    juce::LADSPAPluginFormat ladspa;
    const auto scan = scanFolder (ladspa, folder, sandbox / "pedal", std::move (custom));

    EXPECT_EQ (scan.types, (std::multiset<std::string> { "LADSPA: Mono Amplifier", "LADSPA: Stereo Amplifier", "LADSPA: Simple Delay Line" }));
    EXPECT_EQ (scan.blacklisted, (std::set<std::string> { "CrashInDescriptor.so", "HangInInstantiate.so", "AllocateWithoutBound.so" }));
    EXPECT_EQ (scan.failed, (std::set<std::string> { "NotALibrary.so" }));
}

// LV2 through brimvax-format-scanner: the bundles JUCE's format finds (by folder) and a plug-in
// named by its URI, each type with its URI as the file, as lv2ls lists them.
TEST (OutOfProcessScanner, ScansLv2BundlesAndUrisInTheFormatScanner)
{
    Sandbox sandbox;
    const auto folder = sandbox / "lv2";
    fs::create_directories (folder);
    for (const auto* bundle : { "amp-swh.lv2", "fomp.lv2" })
        fs::copy (corpusLv2 (bundle), folder / bundle, fs::copy_options::recursive);
    fs::copy (lv2Fixture ("MalformedTurtle"), folder / "MalformedTurtle.lv2", fs::copy_options::recursive);

    // The folder is one of the format's own, in this process and in the scanners it starts.
    const ScopedVariable lv2Path ("LV2_PATH", folder.string());
    const ScopedVariable home ("HOME", sandbox.path().string());

    RunOptions lv2ls;
    lv2ls.environment = std::vector<std::string> { "LV2_PATH=" + folder.string(), "PATH=/usr/bin:/bin" };
    std::multiset<std::string> listed;
    for (const auto& name : linesOf (runProgram ("/usr/bin/lv2ls", { "-n" }, lv2ls).out))
        listed.insert ("LV2: " + name);
    ASSERT_GT (listed.size(), 2u);

    juce::LV2PluginFormat lv2;
    const auto scan = scanFolder (lv2, folder, sandbox / "pedal", std::make_unique<brimvax::OutOfProcessScanner> (scannerFile, 30.0));
    EXPECT_EQ (scan.types, listed);
    EXPECT_TRUE (scan.blacklisted.empty()) << *scan.blacklisted.begin();

    // A plug-in by its URI, as a host that rescans a type it knows names it.
    const juce::String uri ("http://plugin.org.uk/swh-plugins/amp");
    brimvax::OutOfProcessScanner scanner (scannerFile, 30.0);
    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_TRUE (scanner.findPluginTypesFor (lv2, found, uri));
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->fileOrIdentifier, uri);
    EXPECT_EQ (found[0]->pluginFormatName, "LV2");
    EXPECT_EQ (found[0]->name, "Simple amplifier");
    EXPECT_EQ (scanner.getScannerProblem ("LV2"), "");
}

// A format scanner that fails its probe blacklists nothing of its formats, and says why; the
// VST3 scanner beside it is not concerned.
TEST (OutOfProcessScanner, AFormatScannerThatFailsItsProbeBlacklistsNothing)
{
    Sandbox sandbox;
    const auto broken = sandbox / "brimvax-format-scanner";
    writeFile (broken, "#!/bin/sh\necho 'Format not found.' >&2\nexit 2\n");
    chmod (broken.c_str(), 0755);
    const auto library = sandbox / "CrashInDescriptor.so";
    fs::copy_file (ladspaFixture ("CrashInDescriptor"), library);

    brimvax::OutOfProcessScanner scanner (scannerFile, 30.0, juce::File (broken.string()));
    juce::LADSPAPluginFormat ladspa;
    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_TRUE (scanner.findPluginTypesFor (ladspa, found, library.string()));
    EXPECT_EQ (found.size(), 0);
    EXPECT_EQ (scanner.getScannerProblem ("LADSPA"), "the scanner has no format named LADSPA");

    juce::VST3PluginFormat vst3;
    EXPECT_TRUE (scanner.findPluginTypesFor (vst3, found, copyFixture ("TapeEcho", sandbox / "TapeEcho.vst3").string()));
    EXPECT_EQ (found.size(), 2);
    EXPECT_EQ (scanner.getScannerProblem ("VST3"), "");
}

} // namespace
