// brimvax-plugin-check as a process: its command line, the LADSPA fixtures that misbehave in
// their blocks (each first shown to misbehave run straight through its descriptor, without JUCE),
// a crash or a hang known by the check that was running, and every plug-in of the corpus given a
// result for every check.

#include "FormatRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sstream>

namespace
{
// The checks, in the order the child runs them.
const std::vector<std::string> checkNames {
    "instantiate", "release", "instantiate-again", "latency-before-prepare",
    "process-44100-32", "process-44100-512", "process-44100-4096",
    "process-48000-32", "process-48000-512", "process-48000-4096",
    "process-96000-32", "process-96000-512", "process-96000-4096",
    "block-size-change", "reset", "latency-after-prepare", "parameter-text",
    "parameters-while-processing", "state", "double-precision", "release-again"
};

struct CheckLine
{
    std::string name, result, detail;
};

// One plug-in's lines between the markers: its header, the checks begun, ended and the steps.
struct CheckedPlugin
{
    std::vector<std::string> header;
    std::vector<std::string> begun;
    std::vector<CheckLine> ended;
    std::vector<std::string> steps;   // "check<TAB>where"
    std::string summary;
    bool closed = false;
};

// Splits a line at each tab. getline gives no empty field after a trailing tab, so one is added.
// For example, "end\tx\tpassed\t0\t" gives five fields, the last empty, and so passes the
// five-field test for an "end" line. An empty line gives no fields.
std::vector<std::string> fieldsOf (const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream stream (line);

    for (std::string field; std::getline (stream, field, '\t');)
        fields.push_back (field);

    if (! line.empty() && line.back() == '\t')
        fields.emplace_back();

    return fields;
}

// Parses the check's standard output. Each start marker opens a new plug-in, and every later line
// belongs to the last one opened. A line is kept only when its first field and its field count
// match a known kind. Any other line, or a line before the first marker, is recorded as a test
// failure, and parsing goes on.
std::vector<CheckedPlugin> checkedPlugins (const std::string& out)
{
    std::vector<CheckedPlugin> plugins;

    for (const auto& line : linesOf (out))
    {
        // Markers are compared by the whole line, and the other kinds by their fields.
        const auto fields = fieldsOf (line);

        // A start marker opens a plug-in even when the previous one was never closed.
        if (line == "---BRIMVAX_CHECK_START---")
            plugins.emplace_back();
        else if (plugins.empty())
            ADD_FAILURE() << "a line outside the frame: " << line;
        else if (line == "---BRIMVAX_CHECK_END---")
            plugins.back().closed = true;
        else if (fields[0] == "plugin")
            plugins.back().header = fields;
        else if (fields[0] == "begin" && fields.size() == 2)
            plugins.back().begun.push_back (fields[1]);
        else if (fields[0] == "step" && fields.size() == 3)
            plugins.back().steps.push_back (fields[1] + "\t" + fields[2]);
        else if (fields[0] == "end" && fields.size() == 5)
            plugins.back().ended.push_back ({ fields[1], fields[2], fields[4] });
        else if (fields[0] == "summary" && fields.size() == 2)
            plugins.back().summary = fields[1];
        else
            ADD_FAILURE() << "a line of no known kind: " << line;
    }

    return plugins;
}

// Each run gets a fresh sandbox as its home, and it lives until runProgram returns. Any
// environment the caller put in options is replaced by formatEnvironment's.
ScannerOutcome runCheck (const std::vector<std::string>& args, RunOptions options = {})
{
    const Sandbox home;
    options.environment = formatEnvironment (home.path());
    return runProgram (PLUGIN_CHECK_PATH, args, options);
}

// The names of the checks that ended, in order. Comparing them with checkNames shows that each
// check ended once, in the child's order.
std::vector<std::string> endedNames (const CheckedPlugin& plugin)
{
    std::vector<std::string> names;

    for (const auto& check : plugin.ended)
        names.push_back (check.name);

    return names;
}

std::string fixture (const std::string& name)
{
    return ladspaFixture (name).string();
}
}

// Statuses by cause: 1 for too few arguments, 2 for a format name that does not match ("ladspa" in
// lower case fails), and 3 for a file or plug-in index that gives nothing. In every case nothing
// is written to standard output.
TEST (PluginCheck, CommandLineErrorsHaveTheirStatuses)
{
    struct Case { std::vector<std::string> args; int status; std::string err; };
    const std::vector<Case> cases {
        { {}, 1, "Usage: brimvax-plugin-check <format_name> <plugin_file> [<plugin>]\n" },
        { { "LADSPA" }, 1, "Usage: brimvax-plugin-check <format_name> <plugin_file> [<plugin>]\n" },
        { { "ladspa", fixture ("TwoPlugins") }, 2, "Format not found.\n" },
        { { "LADSPA", "/nonexistent/library.so" }, 3, "" },
        { { "LADSPA", fixture ("TwoPlugins"), "7" }, 3, "" },
    };

    for (const auto& c : cases)
    {
        const auto outcome = runCheck (c.args);
        EXPECT_EQ (outcome.status, c.status) << testing::PrintToString (c.args) << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.err, c.err) << testing::PrintToString (c.args);
        EXPECT_EQ (outcome.out, "") << testing::PrintToString (c.args);
    }
}

// The fixtures misbehave by themselves, before JUCE or the checks have any part in it.
TEST (PluginCheck, FixturesMisbehaveInABareProcess)
{
    // Status and signal are optional: each case sets exactly one, the way the outcome reports
    // either an exit or a signal.
    struct Case { std::string program, fixture; std::optional<int> status, signal; std::string out; };
    const auto lostState = (lv2Fixture ("LostState") / "LostState.so").string();
    const std::vector<Case> cases {
        { BARE_LADSPA_RUN_PATH, fixture ("TwoPlugins"),         0,  {},      "block 1\nblock 2\nblock 3\nblock 4\nblock 5\n" },
        { BARE_LADSPA_RUN_PATH, fixture ("NanFromSecondBlock"), 0,  {},      "block 1\nblock 2\nnan in block 2\nblock 3\nnan in block 3\n"
                                                                             "block 4\nnan in block 4\nblock 5\nnan in block 5\n" },
        { BARE_LADSPA_RUN_PATH, fixture ("CrashInThirdBlock"),  {}, SIGSEGV, "block 1\nblock 2\nblock 3\n" },
        { BARE_LADSPA_RUN_PATH, fixture ("HangInFourthBlock"),  {}, SIGKILL, "block 1\nblock 2\nblock 3\nblock 4\n" },
        { BARE_LV2_STATE_PATH,  lostState,                      1,  {},      "first: 01 00 00 00\nsecond: 02 00 00 00\n" },
    };

    for (const auto& c : cases)
    {
        RunOptions options;
        options.killAfterSeconds = 20;   // only the hang is still running by then, by far
        // The LADSPA runner gets the library and then "0" and "5", and its expected output runs to
        // block 5. The LV2 state runner gets only the fixture's shared library.
        auto args = c.program == BARE_LADSPA_RUN_PATH ? std::vector<std::string> { c.fixture, "0", "5" } : std::vector<std::string> { c.fixture };
        const auto outcome = runProgram (c.program, args, options);
        EXPECT_EQ (outcome.status, c.status) << c.fixture << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.signal, c.signal) << c.fixture << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.out, c.out) << c.fixture;
    }
}

// Every check's lines in order; the first failure where the fixture misbehaves, with the first
// bad sample named.
TEST (PluginCheck, FixturesGiveTheirResults)
{
    struct Case { std::string format, fixture, plugin; std::vector<std::string> header; int status; std::string firstFailed, detail; };
    // The header a LADSPA fixture's first plug-in gives: format, index "0", the library's path and
    // the name Fixture Gain.
    const auto gain = [] (const std::string& name) { return std::vector<std::string> { "plugin", "LADSPA", "0", fixture (name), "Fixture Gain" }; };
    const std::vector<Case> cases {
        { "LADSPA", fixture ("TwoPlugins"), "0", gain ("TwoPlugins"), 0, "", "" },
        { "LADSPA", fixture ("NanFromSecondBlock"), "0", gain ("NanFromSecondBlock"), 4, "process-44100-32", "NaN at channel 0, sample 0 of block 2" },
        { "LV2", lv2Fixture ("LostState").string(), "urn:brimvax:fixture:LostState",
          { "plugin", "LV2", "2041709234", "urn:brimvax:fixture:LostState", "Lost State" }, 4, "state",
          "the new instance's state differs: 184 bytes given, 184 back, first difference at byte 166" },
    };

    for (const auto& c : cases)
    {
        // Status 0 goes with a "passed" summary and 4 with "failed", as the summary check below
        // expects.
        const auto outcome = runCheck ({ c.format, c.fixture, c.plugin });
        ASSERT_EQ (outcome.status, c.status) << c.fixture << testing::PrintToString (outcome);

        const auto plugins = checkedPlugins (outcome.out);
        ASSERT_EQ (plugins.size(), 1u) << c.fixture;
        const auto& plugin = plugins[0];
        EXPECT_EQ (plugin.header, c.header);
        // Every check is begun and ended even after an earlier one fails; a failure does not stop
        // the run.
        EXPECT_EQ (plugin.begun, checkNames) << c.fixture;
        EXPECT_EQ (endedNames (plugin), checkNames) << c.fixture;
        EXPECT_TRUE (plugin.closed) << c.fixture;
        EXPECT_EQ (plugin.summary, c.status == 0 ? "passed" : "failed") << c.fixture;

        // Points into plugin.ended, which lives for the whole loop body.
        const CheckLine* firstFailed = nullptr;

        for (const auto& check : plugin.ended)
        {
            EXPECT_TRUE (check.result == "passed" || check.result == "failed" || check.result == "skipped") << check.result;

            if (check.result == "failed" && firstFailed == nullptr)
                firstFailed = &check;
        }

        if (c.firstFailed.empty())
        {
            // gtest builds the message only when the expectation fails, so firstFailed is
            // dereferenced only when a failure was found.
            EXPECT_EQ (firstFailed, nullptr) << c.fixture << ": " << firstFailed->name << " " << firstFailed->detail;
            continue;
        }

        ASSERT_NE (firstFailed, nullptr) << c.fixture;
        EXPECT_EQ (firstFailed->name, c.firstFailed) << c.fixture;
        EXPECT_EQ (firstFailed->detail, c.detail) << c.fixture;
    }
}

// The test's own bound ends a hang; what was written before names the check and the block.
TEST (PluginCheck, CrashOrHangIsKnownByTheCheckRunning)
{
    struct Case { std::string fixture; int signal; std::string lastStep; };
    const std::vector<Case> cases {
        { "CrashInThirdBlock", SIGSEGV, "process-44100-32\tblock 3 of 32 (noise)" },
        { "HangInFourthBlock", SIGKILL, "process-44100-32\tblock 4 of 32 (noise)" },
    };

    // Each fixture is run with plug-in index "0". A kill after 20 seconds turns the hang into a
    // SIGKILL result.
    for (const auto& c : cases)
    {
        RunOptions options;
        options.killAfterSeconds = 20;   // the hang's block 4 begins within a fraction of a second
        const auto outcome = runCheck ({ "LADSPA", fixture (c.fixture), "0" }, options);
        EXPECT_EQ (outcome.signal, c.signal) << c.fixture << testing::PrintToString (outcome);

        const auto plugins = checkedPlugins (outcome.out);
        ASSERT_EQ (plugins.size(), 1u) << c.fixture;
        const auto& plugin = plugins[0];
        // The end marker is never written, because the process dies inside a check.
        EXPECT_FALSE (plugin.closed);
        // The check that was running has a begin line but no end line, so begun is longer by
        // exactly one.
        ASSERT_EQ (plugin.begun.size(), plugin.ended.size() + 1) << c.fixture;
        EXPECT_EQ (plugin.begun.back(), "process-44100-32") << c.fixture;
        ASSERT_FALSE (plugin.steps.empty());
        // The last step line names the check and the block it stopped in. For example, "block 3 of
        // 32 (noise)" is where CrashInThirdBlock faults.
        EXPECT_EQ (plugin.steps.back(), c.lastStep) << c.fixture;
    }
}

// Every plug-in of each corpus file gets a result line for every check; a crash or a hang of a
// real plug-in is a finding, printed, not a failure of the checks. LV2: JUCE's format always
// reads the standard folders too, and a bundle whose plug-ins are installed there as well is
// known from there; it gives nothing here (status 3) and is left out.
class PluginCheckCorpus : public testing::TestWithParam<const char*> {};

// Checks every file of one format's corpus folder in a separate process, three at a time. A crash
// or hang of a corpus file goes into the printed findings and does not fail the test.
TEST_P (PluginCheckCorpus, EveryPluginGetsAResultForEveryCheck)
{
    const std::string format = GetParam();
    const auto folder = fs::path (CORPUS_DIR) / "usr/lib" / (format == "VST3" ? "vst3" : format == "LV2" ? "lv2" : "ladspa");
    const auto extension = format == "VST3" ? ".vst3" : format == "LV2" ? ".lv2" : ".so";
    std::vector<fs::path> files;

    for (const auto& entry : fs::directory_iterator (folder))
        if (entry.path().extension() == extension)
            files.push_back (entry.path());

    // Sorting keeps the findings in the same order from run to run; directory order is
    // unspecified.
    std::sort (files.begin(), files.end());
    ASSERT_FALSE (files.empty()) << folder;

    // Sized before the workers start, so each worker writes only its own indexes and no lock is
    // needed.
    std::vector<ScannerOutcome> outcomes (files.size());
    std::atomic<size_t> next { 0 };
    std::vector<std::future<void>> workers;

    for (int worker = 0; worker < 3; ++worker)
        workers.push_back (std::async (std::launch::async, [&]
        {
            // The atomic post-increment hands out each index exactly once across the three
            // workers. When it reaches files.size(), that worker stops.
            for (size_t i; (i = next++) < files.size();)
            {
                RunOptions options;
                // A file is killed after five minutes, so one hang costs only its own outcome.
                options.killAfterSeconds = 300;
                outcomes[i] = runCheck ({ format, files[i].string() }, options);
            }
        }));

    for (auto& worker : workers)
        worker.get();

    size_t checked = 0;
    std::ostringstream findings;

    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& outcome = outcomes[i];
        const auto plugins = checkedPlugins (outcome.out);
        const auto name = files[i].filename().string();

        // For a signal, the check named is the last one begun by the last plug-in, or "(no check)"
        // if nothing was begun.
        if (outcome.signal)
        {
            findings << name << ": ended by signal " << *outcome.signal << " in "
                     << (plugins.empty() || plugins.back().begun.empty() ? "(no check)" : plugins.back().begun.back()) << "\n";
            continue;
        }

        // Status 3 for LV2 is read as a bundle already known from a standard folder, as the
        // comment above the class says.
        if (format == "LV2" && outcome.status == 3)
        {
            findings << name << ": its plug-ins are known from a standard folder\n";
            continue;
        }

        // Anything else must be 0 (all passed) or 4 (something failed), and must have printed at
        // least one plug-in.
        ASSERT_TRUE (outcome.status == 0 || outcome.status == 4) << name << testing::PrintToString (outcome);
        ASSERT_FALSE (plugins.empty()) << name;

        for (const auto& plugin : plugins)
        {
            EXPECT_TRUE (plugin.closed) << name;
            EXPECT_EQ (endedNames (plugin), checkNames) << name;
            ++checked;

            for (const auto& check : plugin.ended)
                if (check.result == "failed")
                    findings << name << " " << (plugin.header.size() > 4 ? plugin.header[4] : "?") << ": " << check.name
                             << " failed: " << check.detail << "\n";
        }
    }

    // Guards against a corpus in which every file was skipped or ended by a signal.
    EXPECT_GT (checked, 0u);
    std::cout << format << ": " << checked << " plug-ins checked\n" << findings.str();
}

// Runs the corpus test once for each of the three formats.
INSTANTIATE_TEST_SUITE_P (Formats, PluginCheckCorpus, testing::Values ("LADSPA", "LV2", "VST3"));
