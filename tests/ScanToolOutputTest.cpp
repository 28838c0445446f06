// What brimvax-scan tells people and programs: typed JSON, the summary, the terminal, the command
// line, and the run's own failures (a scanner that cannot work, output that cannot be written).

#include "LibraryRun.h"
#include "Progress.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A stand-in for the scanner: a shell script with this body, which hands the probe that comes
// before the first scan (no arguments, or a path that does not exist) to the real scanner. A run
// with it scans VST3 alone: no brimvax-format-scanner is beside it.
fs::path fakeScanner (const Sandbox& sandbox, const std::string& name, const std::string& body)
{
    const auto path = sandbox / name;
    writeFile (path, "#!/bin/sh\nif [ $# -lt 2 ] || [ \"$2\" = " + std::string (brimvax::probePath) + " ]; then exec " SCANNER_PATH " \"$@\"; fi\n"
                     + body);
    fs::permissions (path, fs::perms::owner_all);
    return path;
}

// A script body that prints a report of one plug-in with these attributes, for the file it was
// given and with that file's modification time, as the scanner does.
std::string reportScript (const std::string& pluginAttributes)
{
    return "printf '%s\\n' '---BRIMVAX_SCANNER_RESULT_START---' '<?xml version=\"1.0\" encoding=\"UTF-8\"?>' '' '<PluginList>'\n"
           "printf '  <PLUGIN %s file=\"%s\" fileTime=\"%x\"/>\\n' '" + pluginAttributes + "' \"$2\" $(( $(stat -c %Y \"$2\") * 1000 ))\n"
           "printf '%s\\n' '</PluginList>' '' '---BRIMVAX_SCANNER_RESULT_END---'\n";
}

size_t codePoints (const std::string& s)
{
    size_t n = 0;
    for (const auto c : s)
        n += ((unsigned char) c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

TEST (ScanToolJson, PluginsAndFailuresHaveTypedValues)
{
    Library library;
    setModificationTime (library.add ("TapeEcho"), 1765790880000);
    library.add ("CrashInInitialize");
    library.add ("ThrowInInitialize");

    const auto outcome = library.scan();
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto result = resultOf (outcome);
    ASSERT_EQ (result["plugins"].array.size(), 2u);

    const auto& echo = result["plugins"].array[0];
    EXPECT_EQ (echo["name"].string, "Tape \xC3\x89" "cho");
    EXPECT_EQ (echo["numInputs"].kind, JsonValue::Kind::number);
    EXPECT_EQ (echo["numInputs"].number, 2);
    EXPECT_EQ (echo["numOutputs"].number, 2);
    for (const auto* flag : { "isInstrument", "isShell", "hasARAExtension" })
    {
        EXPECT_EQ (echo[flag].kind, JsonValue::Kind::boolean) << flag;
        EXPECT_FALSE (echo[flag].boolean) << flag;
    }
    EXPECT_EQ (echo["fileTime"].string, "2025-12-15T09:28:00.000Z");
    EXPECT_TRUE (std::regex_match (echo["infoUpdateTime"].string, std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << echo["infoUpdateTime"].string;
    for (const auto* hex : { "uniqueId", "uid" })
        EXPECT_TRUE (std::regex_match (echo[hex].string, std::regex ("[0-9a-f]{1,8}"))) << hex << ": " << echo[hex].string;
    EXPECT_EQ (echo["format"].string, "VST3");

    std::map<std::string, const JsonValue*> failures;
    for (const auto& f : result["failures"].array)
        failures[fs::path (f["file"].string).filename().string()] = &f;
    ASSERT_EQ (failures.size(), 2u);

    for (const auto& [name, f] : failures)
    {
        EXPECT_EQ ((*f)["outcome"].string, "crashed") << name;
        EXPECT_EQ ((*f)["exitStatus"].number, 1) << name;
        EXPECT_EQ ((*f)["signal"].kind, JsonValue::Kind::null) << name;
        EXPECT_FALSE ((*f)["detail"].string.empty()) << name;
        EXPECT_EQ ((*f)["seconds"].kind, JsonValue::Kind::number) << name;
        EXPECT_EQ ((*f)["output"]["stdout"].kind, JsonValue::Kind::string) << name;
    }

    EXPECT_NE ((*failures["ThrowInInitialize.vst3"])["output"]["stderr"].string.find ("terminate called after throwing"), std::string::npos);
}

TEST (ScanToolJson, ReferencesThatAreNotCharactersBecomeReplacementCharacters)
{
    Library library;
    library.add ("TapeEcho", "Odd");
    const auto scanner = fakeScanner (library.sandbox, "scanner",
        reportScript ("name=\"A&#55356;B&#x10FFFF;C\" format=\"VST3\" category=\"Fx\" manufacturer=\"&#xDFFF;\" version=\"1\" "
                      "uniqueId=\"1\" isInstrument=\"0\" infoUpdateTime=\"0\" numInputs=\"1\" numOutputs=\"1\" "
                      "isShell=\"0\" hasARAExtension=\"0\" uid=\"1\""));

    // The first run reads the report; the second lists the same plug-in from the cache.
    for (int run = 0; run < 2; ++run)
    {
        const auto outcome = library.scan ({ "--format", "VST3", "--scanner", scanner.string() });
        ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto result = resultOf (outcome);
        ASSERT_EQ (result["plugins"].array.size(), 1u) << outcome.out;
        EXPECT_EQ (result["plugins"].array[0]["name"].string, "A\xEF\xBF\xBD" "B\xF4\x8F\xBF\xBF" "C") << run;
        EXPECT_EQ (result["plugins"].array[0]["manufacturer"].string, "\xEF\xBF\xBD") << run;
        EXPECT_EQ (result["skipped"].number, run);
    }
}

// A bundle may give at most maximumTypesPerBundle types; one that gives more is a failure that
// says so, and none of its types is kept.
TEST (ScanToolJson, ABundleThatGivesTooManyTypesIsAFailure)
{
    const auto bound = brimvax::maximumTypesPerBundle;
    const struct { size_t types; bool kept; } cases[] { { bound, true }, { bound + 1, false } };

    for (const auto& c : cases)
    {
        Library library;
        library.add ("TapeEcho", "Shell");
        const auto scanner = fakeScanner (library.sandbox, "scanner",
            "t=$(( $(stat -c %Y \"$2\") * 1000 ))\n"
            "printf '%s\\n' '---BRIMVAX_SCANNER_RESULT_START---' '<?xml version=\"1.0\" encoding=\"UTF-8\"?>' '<PluginList>'\n"
            "i=1\nwhile [ $i -le " + std::to_string (c.types) + " ]; do\n"
            "  printf '<PLUGIN name=\"T%d\" format=\"VST3\" category=\"Fx\" manufacturer=\"M\" version=\"1\" file=\"%s\" fileTime=\"%x\" "
            "uniqueId=\"%x\" isInstrument=\"0\" infoUpdateTime=\"0\" numInputs=\"1\" numOutputs=\"1\" isShell=\"1\" hasARAExtension=\"0\" uid=\"%x\"/>\\n' "
            "$i \"$2\" $t $i $i\n  i=$((i + 1))\ndone\n"
            "printf '%s\\n' '</PluginList>' '---BRIMVAX_SCANNER_RESULT_END---'\n");

        const auto outcome = library.scan ({ "--format", "VST3", "--scanner", scanner.string() });
        ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto result = resultOf (outcome);
        EXPECT_EQ (result["plugins"].array.size(), c.kept ? c.types : 0u) << c.types;
        ASSERT_EQ (result["failures"].array.size(), c.kept ? 0u : 1u) << c.types;

        if (! c.kept)
        {
            EXPECT_EQ (result["failures"].array[0]["outcome"].string, "badReport");
            EXPECT_EQ (result["failures"].array[0]["detail"].string,
                       "the report gives more than 4096 plug-in types, more than a bundle may have: none is kept");
        }
    }
}

// A run killed by SIGKILL leaves its scanners' temporary folder: the next run removes it, and
// that of a process whose pid is now another's, but never that of a process that runs.
TEST (ScanToolFiles, TemporaryFoldersOfRunsThatAreGoneAreRemoved)
{
    Library library;
    library.add ("TapeEcho");
    const auto temporary = library.sandbox / "tmp";
    fs::create_directories (temporary);

    // A pid that has just been freed, and this process's own start time.
    const pid_t gone = fork();
    if (gone == 0)
        _exit (0);
    ASSERT_GT (gone, 0);
    ASSERT_EQ (waitpid (gone, nullptr, 0), gone);
    std::ifstream statFile ("/proc/self/stat");
    std::string stat;
    std::getline (statFile, stat);
    std::istringstream fields (stat.substr (stat.rfind (')') + 2));
    std::string field;
    for (int n = 3; n < 22; ++n)
        fields >> field;
    std::string started;
    fields >> started;
    const auto self = std::to_string (getpid());

    const struct { std::string name; bool kept; } cases[] {
        { "brimvax-lv2-" + std::to_string (gone) + "-" + started + "-aB3dE6", false },
        { "brimvax-lv2-" + self + "-" + started + "1-aB3dE6",                 false },   // the pid of another, earlier process
        { "brimvax-lv2-" + self + "-" + started + "-aB3dE6",                  true  },   // this process's: it runs
        { "brimvax-lv2-aB3dE6",                                               true  },   // no owner in its name
        { "other-" + std::to_string (gone) + "-" + started + "-aB3dE6",       true  },
    };

    for (const auto& c : cases)
    {
        fs::create_directories (temporary / c.name / "lv2-plugin" / "closed");
        writeFile (temporary / c.name / "lv2-plugin" / "manifest.ttl", "");
        fs::permissions (temporary / c.name / "lv2-plugin" / "closed", fs::perms::none);
    }

    std::vector<std::string> environment { "TMPDIR=" + temporary.string() };
    for (auto** e = environ; *e != nullptr; ++e)
        if (std::string_view (*e).rfind ("TMPDIR=", 0) != 0)
            environment.emplace_back (*e);
    RunOptions options;
    options.environment = environment;
    const auto outcome = library.scan ({}, options);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    for (const auto& c : cases)
        EXPECT_EQ (fs::exists (temporary / c.name), c.kept) << c.name;
}

TEST (ScanToolJson, ListsThisRunsBundlesOrWithAllTheWholeCache)
{
    Library library;
    library.add ("TapeEcho", "A");
    library.add ("CrashInInitialize", "B");
    const auto other = library.sandbox / "other";
    copyFixture ("Buses", other / "C.vst3");

    const auto first = resultOf (library.scan());
    EXPECT_EQ (first["plugins"].array.size(), 2u);

    const auto runOn = [&] (const fs::path& folder, std::vector<std::string> extra)
    {
        std::vector<std::string> args { "--json", "--cache", library.cache.string(), "--scanner", SCANNER_PATH };
        args.insert (args.end(), extra.begin(), extra.end());
        args.push_back (folder.string());
        return resultOf (runProgram (tool, args));
    };

    const auto second = runOn (other, {});
    EXPECT_EQ (pluginNames (second), (std::multiset<std::string> { "C.vst3: Router", "C.vst3: Silent Router" }));
    EXPECT_TRUE (second["failures"].array.empty());

    const auto all = runOn (other, { "--all" });
    EXPECT_EQ (pluginNames (all).size(), 4u);
    EXPECT_EQ (failureOutcomes (all), (std::map<std::string, std::string> { { "B.vst3", "crashed" } }));
}

TEST (ScanToolSummary, GroupsFailuresByOutcomeAndVerboseShowsWhatTheyPrinted)
{
    Library library;
    library.add ("CrashInInitialize");
    library.add ("ThrowInInitialize");
    library.add ("Hang");
    library.add ("TapeEcho");
    makeEmptyBundle (library.folder / "Empty.vst3");

    const auto plain = library.scan ({ "--timeout", "1" });
    ASSERT_EQ (plain.status, 0) << testing::PrintToString (plain);
    EXPECT_NE (plain.err.find ("5 bundles (5 scanned, 0 unchanged): 2 plug-in types in 1 bundle, 4 failed\n"), std::string::npos) << plain.err;
    EXPECT_NE (plain.err.find ("\n  crashed: 2\n"), std::string::npos) << plain.err;
    EXPECT_NE (plain.err.find ("\n  nothingFound: 1\n"), std::string::npos) << plain.err;
    EXPECT_NE (plain.err.find ("\n  timedOut: 1\n    " + (library.folder / "Hang.vst3").string() + ": " + hangReason ("Hang", 1) + "\n"),
               std::string::npos) << plain.err;
    EXPECT_EQ (plain.err.find ("terminate called"), std::string::npos) << plain.err;
    EXPECT_EQ (plain.err.find ("\x1b["), std::string::npos) << "no colour off a terminal";

    const auto verbose = library.scan ({ "--retry-failed", "--timeout", "1", "--verbose" });
    EXPECT_NE (verbose.err.find ("      standard error:\n        terminate called after throwing"), std::string::npos) << verbose.err;
}

TEST (ScanToolTerminal, ProgressLineFitsTheWidthAndColourFollowsNoColor)
{
    Library library;
    library.add ("TapeEcho", "A Plug-in With A Name Much Longer Than The Terminal Is Wide");
    library.add ("CrashInInitialize");
    const std::vector<std::string> args { "--cache", library.cache.string(), "--scanner", SCANNER_PATH, library.folder.string() };

    const auto coloured = runOnTerminal (args, 40);
    EXPECT_EQ (coloured.status, 0) << coloured.screen;
    EXPECT_NE (coloured.screen.find ("\x1b[1;31mcrashed\x1b[0m: 1"), std::string::npos) << coloured.screen;

    // Every drawing of the progress line, from its clearing sequence to the next carriage return.
    size_t lines = 0;
    for (size_t at = 0; (at = coloured.screen.find ("\r\x1b[K", at)) != std::string::npos; at += 4)
    {
        const auto end = coloured.screen.find_first_of ("\r\n", at + 4);
        const auto line = coloured.screen.substr (at + 4, end - at - 4);

        if (line.rfind ("[", 0) == 0)
        {
            EXPECT_LE (codePoints (line), 39u) << line;
            ++lines;
        }
    }
    EXPECT_GT (lines, 0u) << coloured.screen;

    fs::remove (library.cache);
    const auto plain = runOnTerminal (args, 40, { { "NO_COLOR", "1" } });
    EXPECT_EQ (plain.status, 0) << plain.screen;
    EXPECT_NE (plain.screen.find ("crashed: 1"), std::string::npos) << plain.screen;
    EXPECT_EQ (plain.screen.find ("\x1b[0m"), std::string::npos) << plain.screen;
}

// Pure: the progress line names the format it is about (a run scans its formats one after the
// other), counts, names what runs and tells the time, cut to the width.
TEST (ScanToolTerminal, TheProgressLineNamesItsFormat)
{
    using brimvax::cli::ProgressState;

    struct Case
    {
        const char* label;
        ProgressState state;
        size_t width;
        std::string line;
    };

    const Case cases[] {
        { "under way", { "LV2", 3, 10, 12, 1, { "/x/a.lv2", "/y/b.lv2" }, 4.5 }, 200,
          "[LV2 3/10] 12 types, 1 failures | scanning a.lv2, b.lv2 | 0:04, about 0:10 left" },
        { "nothing done yet", { "LADSPA", 0, 5, 0, 0, {}, 0.4 }, 200, "[LADSPA 0/5] 0 types, 0 failures | 0:00" },
        { "cut to the width", { "VST3", 1, 2, 2, 0, { "/x/ZHang.vst3" }, 61 }, 14, "[VST3 1/2] 2 t" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (brimvax::cli::progressLine (c.state, c.width), c.line) << c.label;
}

// man, with a fixed width and locale, so that its warnings are the page's own.
ScannerOutcome renderManPage (const std::string& page)
{
    RunOptions options;
    options.environment = std::vector<std::string> { "MANWIDTH=80", "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin" };
    return runProgram ("/usr/bin/man", { "--warnings", "-l", page }, options);
}

TEST (ScanToolCommandLine, HelpDescribesEveryOptionAndTheManPageRendersCleanly)
{
    const auto help = runProgram (tool, { "--help" });
    ASSERT_EQ (help.status, 0);
    EXPECT_EQ (help.err, "");

    const auto version = runProgram (tool, { "--version" });
    EXPECT_EQ (version.status, 0);
    EXPECT_TRUE (std::regex_match (version.out, std::regex ("brimvax-scan [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;

    // The options --help lists, and the page documents each of them and the same exit statuses.
    std::set<std::string> options;
    const std::regex optionLine ("\n  (--[a-z-]+)");
    for (std::sregex_iterator m (help.out.begin(), help.out.end(), optionLine), end; m != end; ++m)
        options.insert ((*m)[1]);
    EXPECT_EQ (options, (std::set<std::string> { "--format", "--jobs", "--timeout", "--memory-limit", "--cache", "--retry-failed",
                                                 "--json", "--all", "--verbose", "--scanner", "--help", "--version" }));
    for (const auto* status : { "\n  0 ", "\n  1 ", "\n  2 ", "\n  130 " })
        EXPECT_NE (help.out.find (status), std::string::npos) << status;

    if (! fs::exists ("/usr/bin/man"))
        GTEST_SKIP() << "man is not installed";

    const auto page = renderManPage (MAN_PAGE);
    EXPECT_EQ (page.status, 0) << page.err;
    EXPECT_EQ (page.err, "") << "warnings from rendering the man page";

    for (const auto& option : options)
        EXPECT_NE (page.out.find (option), std::string::npos) << option << " is not in the man page";
}

TEST (ScanToolCommandLine, ManPageCheckCatchesWarnings)
{
    if (! fs::exists ("/usr/bin/man"))
        GTEST_SKIP() << "man is not installed";

    const Sandbox sandbox;
    writeFile (sandbox / "bad.1", ".TH BAD 1\n.SH NAME\nbad \\- page\n.XX undefined\n");
    const auto page = renderManPage ((sandbox / "bad.1").string());
    EXPECT_NE (page.err, "");
}

struct HostSideCase
{
    const char* label;
    std::string script;   // the scanner's stand-in
    const char* message;
};

void PrintTo (const HostSideCase& c, std::ostream* os) { *os << c.label; }

class ScanToolHostSide : public testing::TestWithParam<HostSideCase> {};

TEST_P (ScanToolHostSide, StopsTheRunAndStoresNothing)
{
    Library library;
    for (int i = 0; i < 4; ++i)
        library.add ("TapeEcho", "P" + std::to_string (i));

    const auto scanner = library.sandbox / "broken-scanner";
    writeFile (scanner, GetParam().script);
    fs::permissions (scanner, fs::perms::owner_all);

    // VST3 alone: brimvax-format-scanner, which the other formats need, is not beside this scanner.
    const auto broken = library.scan ({ "--format", "VST3", "--scanner", scanner.string(), "--jobs", "1" });
    EXPECT_EQ (broken.status, 2) << testing::PrintToString (broken);
    EXPECT_NE (broken.err.find (GetParam().message), std::string::npos) << broken.err;
    EXPECT_EQ (resultOf (broken)["failures"].array.size(), 0u) << broken.out;

    // Nothing was stored for the plug-ins: the next run, with a working scanner, scans them all.
    const auto next = resultOf (library.scan());
    EXPECT_EQ (next["scanned"].number, 4);
    EXPECT_EQ (next["plugins"].array.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P (Table, ScanToolHostSide, testing::Values (
    HostSideCase { "CannotStart", "#!/nonexistent/interpreter\n", "cannot scan with" },
    HostSideCase { "NotAProgram", "\x7f" "ELF garbage that is not a program", "cannot scan with" },
    HostSideCase { "NoSuchFormat", "#!/bin/sh\necho 'Format not found.' >&2\nexit 2\n", "no format named VST3" },
    HostSideCase { "RejectsItsCommandLine", "#!/bin/sh\necho 'Usage: Brimvax_Scanner <format_name> <plugin_path>' >&2\nexit 1\n",
                   "rejected its command line" },
    // Each fails the probe that comes before the first scan, which the message names.
    HostSideCase { "StatusZeroForAPathThatDoesNotExist",
                   "#!/bin/sh\n[ $# -eq 0 ] && { echo 'Usage: Brimvax_Scanner <format_name> <plugin_path>' >&2; exit 1; }\nexit 0\n",
                   ": given VST3 and a path that does not exist, it exited with status 0 and printed nothing (expected: status 3, nothing printed)" },
    HostSideCase { "NoUsageLineWithoutArguments", "#!/bin/sh\n[ $# -eq 0 ] && exit 3\nexec " SCANNER_PATH " \"$@\"\n",
                   ": run without arguments, it exited with status 3 and printed nothing (expected: status 1, the usage line on standard error)" },
    HostSideCase { "PrintsBeforeTheScanner", "#!/bin/sh\necho hello\nexec " SCANNER_PATH " \"$@\"\n",
                   ": given VST3 and a path that does not exist, it exited with status 3 and printed \"hello\" on standard output" }
), [] (const auto& info) { return std::string (info.param.label); });

TEST (ScanToolFiles, OutputThatCannotBeWrittenIsAnError)
{
    Library library;
    library.add ("TapeEcho");

    RunOptions full;
    full.stdoutFile = "/dev/full";
    const auto toFull = library.scan ({}, full);
    EXPECT_EQ (toFull.status, 2) << testing::PrintToString (toFull);
    EXPECT_NE (toFull.err.find ("cannot write the output: No space left on device"), std::string::npos) << toFull.err;

    RunOptions closed;
    closed.stdoutReaderClosed = true;
    const auto toClosedPipe = library.scan ({}, closed);
    EXPECT_EQ (toClosedPipe.status, 2) << testing::PrintToString (toClosedPipe);
    EXPECT_NE (toClosedPipe.err.find ("cannot write the output: Broken pipe"), std::string::npos) << toClosedPipe.err;
}

TEST (ScanToolFiles, FoldersThatCannotBeReadAreNamed)
{
    if (! fs::exists ("/usr/bin/setpriv"))
        GTEST_SKIP() << "setpriv (util-linux) is not installed";

    Library library;
    library.add ("TapeEcho");
    const auto locked = library.folder / "locked";
    copyFixture ("Buses", locked / "Hidden.vst3");
    fs::permissions (locked, fs::perms::none);

    // Without the capabilities that let root read any folder.
    const auto outcome = runProgram ("/usr/bin/setpriv",
        { "--bounding-set", "-dac_override,-dac_read_search", tool, "--json", "--cache", library.cache.string(),
          "--scanner", SCANNER_PATH, library.folder.string() });
    fs::permissions (locked, fs::perms::owner_all);

    EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.err.find ("warning: cannot read the folder " + locked.string() + ": Permission denied"), std::string::npos) << outcome.err;
    EXPECT_EQ (resultOf (outcome)["plugins"].array.size(), 2u);
}

TEST (ScanToolFiles, ANameThatIsNotUtf8IsAFailureOfItsOwn)
{
    Library library;
    library.add ("TapeEcho");
    const auto bad = copyFixture ("TapeEcho", library.folder / "Bad\xFF.vst3");
    ASSERT_TRUE (fs::exists (bad));

    for (int run = 0; run < 2; ++run)
    {
        const auto outcome = library.scan();
        ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto result = resultOf (outcome);
        EXPECT_EQ (result["scanned"].number, run == 0 ? 1 : 0) << "the bad name is never given to a scanner";
        ASSERT_EQ (result["failures"].array.size(), 1u) << outcome.out;
        const auto& failure = result["failures"].array[0];
        EXPECT_EQ (fs::path (failure["file"].string).filename().string(), "Bad\xEF\xBF\xBD.vst3");
        EXPECT_NE (failure["detail"].string.find ("not valid UTF-8"), std::string::npos) << failure["detail"].string;
        EXPECT_EQ (result["plugins"].array.size(), 2u);
    }
}

TEST (ScanToolSignals, HangUpStopsTheRunLikeTerminate)
{
    Library library;
    library.add ("TapeEcho", "A");
    library.add ("Hang", "Z");

    Running run (library, { "--jobs", "1", "--timeout", "60" });
    // One job: once Z's scanner runs, A's scan has ended.
    ASSERT_TRUE (eventually ([&] { return childRunning (run.pid(), "Z.vst3").has_value(); })) << "Z's scanner never started";
    EXPECT_EQ (run.stop (SIGHUP), 130);

    const auto next = resultOf (library.scan ({ "--timeout", "1" }));
    EXPECT_EQ (next["skipped"].number, 1) << "A finished before the hang-up and was kept";
}

} // namespace

namespace
{

TEST (ScanToolProcesses, NothingAPluginStartsOutlivesTheRun)
{
    Library library;
    library.add ("LeaveTheGroup");
    library.add ("TapeEcho");
    const auto pidFile = library.sandbox / "helper.pid";

    RunOptions options;
    options.environment = std::vector<std::string> { "FIXTURE_PID_FILE=" + pidFile.string(), "PATH=/usr/bin:/bin" };
    const auto outcome = library.scan ({ "--jobs", "2" }, options);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (resultOf (outcome)["plugins"].array.size(), 4u);

    // The helper left the scanner's process group; the tool adopted it and ended it.
    const auto helper = (pid_t) std::atoi (readFile (pidFile).c_str());
    ASSERT_GT (helper, 0);
    EXPECT_TRUE (eventually ([&] { return kill (helper, 0) != 0; })) << "helper " << helper << " still runs";
}

} // namespace

namespace
{

// A plug-in that waits in initialize for the answer of a helper daemon it starts (one that keeps
// the scan's environment, and a program run without one), among 30 quick scans: other scans
// ending while it waits leave its daemon alone, so it is found at two jobs as at one; and its
// daemon still does not outlive the run.
TEST (ScanToolProcesses, AHelperDaemonIsNotEndedByAnotherScanEnding)
{
    for (const std::string fixture : { "WaitForDaemon", "WaitForDaemonProgram" })
    {
        for (const std::string jobs : { "1", "2" })
        {
            Library library;
            library.add (fixture, "Daemon");

            for (int i = 0; i < 30; ++i)
                library.add ("TapeEcho", "Quick" + std::to_string (10 + i));

            const auto pidFile = library.sandbox / "daemon.pid";
            RunOptions options;
            options.environment = std::vector<std::string> { "FIXTURE_PID_FILE=" + pidFile.string(), "PATH=/usr/bin:/bin" };
            const auto outcome = library.scan ({ "--jobs", jobs, "--timeout", "60" }, options);
            const auto where = fixture + " at --jobs " + jobs;
            ASSERT_EQ (outcome.status, 0) << where << ": " << testing::PrintToString (outcome);

            const auto result = resultOf (outcome);
            EXPECT_EQ (failureOutcomes (result), (std::map<std::string, std::string> {})) << where << ": " << outcome.out;
            EXPECT_EQ (result["plugins"].array.size(), 62u) << where;

            const auto daemon = (pid_t) std::atoi (readFile (pidFile).c_str());
            ASSERT_GT (daemon, 0) << where;
            EXPECT_TRUE (eventually ([&] { return kill (daemon, 0) != 0; })) << where << ": daemon " << daemon << " outlived the run";
        }
    }
}

} // namespace

namespace
{

// Six plug-ins that each ask a server they share a question it answers after 1 s (the first to
// find none starts it, out of its scan's group), among ten quick ones: the scan that started the
// server ending while another waits for its answer leaves the server alone, so the verdicts are
// the same at one, two and four jobs; and no server outlives the run.
TEST (ScanToolProcesses, AServerThatPlugInsShareAnswersEveryScanAtAnyNumberOfJobs)
{
    std::optional<std::map<std::string, std::string>> firstFailures;
    std::optional<std::multiset<std::string>> firstPlugins;

    for (const std::string jobs : { "1", "2", "4" })
    {
        // Scanned in this order: each third one asks, so that a scan that asks starts while the
        // one before it waits for its answer.
        Library library;

        for (int i = 0; i < 16; ++i)
            library.add (i % 3 == 0 ? "AskSharedServer" : "TapeEcho", (i < 10 ? "Scan0" : "Scan") + std::to_string (i));

        const auto pidFile = library.sandbox / "servers.pid";
        RunOptions options;
        options.environment = std::vector<std::string> { "FIXTURE_SERVER_SOCKET=" + (library.sandbox / "server.sock").string(),
                                                         "FIXTURE_PID_FILE=" + pidFile.string(), "PATH=/usr/bin:/bin" };
        const auto outcome = library.scan ({ "--jobs", jobs, "--timeout", "60" }, options);
        const auto where = "at --jobs " + jobs;
        ASSERT_EQ (outcome.status, 0) << where << ": " << testing::PrintToString (outcome);

        const auto result = resultOf (outcome);
        const auto failures = failureOutcomes (result);
        const auto plugins = pluginNames (result);
        EXPECT_EQ (failures, (std::map<std::string, std::string> {})) << where << ": " << outcome.out;
        EXPECT_EQ (plugins.size(), 32u) << where;

        if (! firstFailures)
        {
            firstFailures = failures;
            firstPlugins = plugins;
        }

        EXPECT_EQ (failures, *firstFailures) << where;
        EXPECT_EQ (plugins, *firstPlugins) << where;

        // At least one server ran; none is left.
        std::istringstream pids (readFile (pidFile));
        int servers = 0;

        for (pid_t server; pids >> server; ++servers)
            EXPECT_TRUE (eventually ([&] { return kill (server, 0) != 0; })) << where << ": server " << server << " outlived the run";

        EXPECT_GT (servers, 0) << where;
    }
}

} // namespace

namespace
{

// A daemon a plug-in left that then takes memory without bound is ended while another scan still
// runs (Hang's, for 30 s), not only as the run ends.
TEST (ScanToolProcesses, ALeftoverPastTheMemoryLimitIsEndedWhileScansRun)
{
    Library library;
    library.add ("LeaveAGrowingDaemon");
    library.add ("Hang");
    const auto pidFile = library.sandbox / "daemon.pid";
    setenv ("FIXTURE_PID_FILE", pidFile.c_str(), 1);
    Running run (library, { "--jobs", "2", "--timeout", "30", "--memory-limit", "200M" });
    unsetenv ("FIXTURE_PID_FILE");

    // Read once: the fixture writes the file anew (emptied first) each time its code runs.
    pid_t daemon = 0;
    ASSERT_TRUE (eventually ([&] { daemon = (pid_t) std::atoi (readFile (pidFile).c_str()); return daemon > 0; }));
    const auto gone = [&] { return kill (daemon, 0) != 0; };

    // It grows past 200 MiB within about a second of its start; the check comes once a second.
    EXPECT_TRUE (eventually (gone) || eventually (gone)) << "daemon " << daemon << " still runs";
    EXPECT_EQ (kill (run.pid(), 0), 0) << "the run had ended";
    run.stop (SIGTERM);
}

} // namespace

namespace
{

TEST (ScanToolProcesses, APlugInPastTheMemoryLimitIsOutOfMemory)
{
    Library library;
    library.add ("AllocateWithoutBound");
    library.add ("TapeEcho");

    const auto outcome = library.scan ({ "--memory-limit", "200M" });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto result = resultOf (outcome);
    EXPECT_EQ (failureOutcomes (result), (std::map<std::string, std::string> { { "AllocateWithoutBound.vst3", "outOfMemory" } }));
    EXPECT_NE (result["failures"].array[0]["detail"].string.find ("200 MiB"), std::string::npos) << result["failures"].array[0]["detail"].string;
    EXPECT_EQ (result["plugins"].array.size(), 2u);
}

} // namespace

namespace
{

// "NAME: true|false" for each plug-in listed, from its "enabled" member.
std::multiset<std::string> enabledStates (const JsonValue& result)
{
    std::multiset<std::string> states;
    for (const auto& p : result["plugins"].array)
        states.insert (p["name"].string + ": " + (p["enabled"].kind != JsonValue::Kind::boolean ? "missing" : p["enabled"].boolean ? "true" : "false"));
    return states;
}

} // namespace

TEST (ScanToolJson, EachPlugInSaysWhetherItIsEnabledAsTheFileBesideTheCacheHasIt)
{
    Library library;
    library.add ("TapeEcho", "Echo");
    library.add ("Buses", "Router");

    const auto first = resultOf (library.scan());
    ASSERT_EQ (first["plugins"].array.size(), 4u);
    EXPECT_EQ (enabledStates (first), (std::multiset<std::string> { "Router: true", "Silent Router: true", "Tape \xC3\x89" "cho: true",
                                                                   "Tape \xC3\x89" "cho Mono: true" }));

    // Disabled as the plug-in manager writes it: by format, file and class id.
    const JsonValue* silent = nullptr;
    for (const auto& p : first["plugins"].array)
        if (p["name"].string == "Silent Router")
            silent = &p;
    ASSERT_NE (silent, nullptr);
    const auto states = fs::path (library.cache.string() + ".disabled");
    writeFile (states, "{\"disabled\": [{\"format\": \"VST3\", \"file\": \"" + (*silent)["file"].string + "\", \"uid\": \""
                       + (*silent)["uniqueId"].string + "\"}]}\n");

    for (const std::vector<std::string>& extra : { std::vector<std::string> {}, { "--all" }, { "--retry-failed" } })
    {
        const auto outcome = library.scan (extra);
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        EXPECT_EQ (enabledStates (resultOf (outcome)), (std::multiset<std::string> { "Router: true", "Silent Router: false",
                                                                                     "Tape \xC3\x89" "cho: true", "Tape \xC3\x89" "cho Mono: true" }));
    }

    // A file that cannot be read: a warning, every plug-in enabled, and the file left as it is (a
    // reader never moves or changes it).
    writeFile (states, "{\"disabled\": [");
    const auto corrupt = library.scan();
    EXPECT_EQ (corrupt.status, 0);
    EXPECT_NE (corrupt.err.find ("brimvax-scan: warning: the plug-in states " + states.string() + " cannot be read"), std::string::npos) << corrupt.err;
    EXPECT_EQ (enabledStates (resultOf (corrupt)).count ("Silent Router: true"), 1u);
    EXPECT_EQ (readFile (states), "{\"disabled\": [");
}
