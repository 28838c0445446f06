// Why a plug-in gave nothing: the reason decided from facts (a table, no process), then real
// bundles scanned by the real scanner and diagnosed by brimvax-diagnose through scanAll, and the
// corpus's plug-ins that this system's C library is too old for.

#include "Bundles.h"

#include "Observations.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <gnu/libc-version.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

namespace
{

using namespace brimvax;
using namespace observations;

// Path of the diagnosis helper executable, given at build time; every scan test below hands it to
// the queue or to diagnoseNothingFound, and HelperIsFoundBesideTheScanner expects
// diagnosisHelperBeside (SCANNER_PATH) to return exactly this path.
const std::string diagnosisHelper = DIAGNOSE_PATH;

//==============================================================================
// The reason from facts.

// A bundle Echo.vst3 with its binary where it belongs, changed by `change`.
BundleLayout layout (const std::function<void (BundleLayout&)>& change = {})
{
    // Every fact starts out true and every list holds the one expected entry, so each case
    // switches off only the facts it is about and all the rest describe a sound bundle.
    BundleLayout l;
    // The flags form a chain: a missing .vst3 name also clears existence, folder and Contents,
    // because the cases never set a later fact true once an earlier one is false.
    l.hasVst3Name = l.exists = l.isFolder = l.hasContents = l.hasPlatformFolder = true;
    l.contentsFolders = { "x86_64-linux" };
    l.platformFolder = "x86_64-linux";
    l.platformFiles = { "Echo.so" };
    l.binaryName = "Echo.so";
    // A cleared binary path is how the cases say the expected file is not there, whatever
    // platformFiles still lists.
    l.binary = "/p/Echo.vst3/Contents/x86_64-linux/Echo.so";

    // An empty std::function (the default argument) leaves the sound layout as it is.
    if (change)
        change (l);

    return l;
}

BundleLayout withModuleInfo (BundleLayout l)
{
    // One module information file under Contents/Resources; the `info` output line below names
    // this same path, as the helper would print it.
    l.moduleInfoFiles = { "/p/Echo.vst3/Contents/Resources/moduleinfo.json" };
    return l;
}

// Helper output is one fact per line, a key and its tab-separated values; this is the line printed
// before the module information is checked.
const std::string info = "info\t/p/Echo.vst3/Contents/Resources/moduleinfo.json\n";
// Output up to the point where the binary is loaded, its entry point ran and a factory came back,
// so cases that append to it test only the class listing or a later step.
const std::string loaded = "load\t/p/Echo.vst3/Contents/x86_64-linux/Echo.so\nentry\nfactory\n";

// One fact-based case: a bundle layout, what the helper printed and how its process ended, and the
// exact sentence expected back.
struct ReasonCase
{
    // Label streamed after a failed expectation, naming the case in the test output.
    const char* what;
    BundleLayout layout;
    std::string output;                            // the helper's standard output
    std::optional<ProcessObservation> helper;      // nullopt: not run
    // Compared whole, so wording, punctuation and quoting are all part of the contract.
    std::string reason;
};

TEST (DiagnosisReason, IsDecidedFromTheFacts)
{
    // Cases run from bundle shape through helper steps to crashes, limits, helper failures, module
    // information and text cleaning; e.g. eight unexpected file names print as six and then "and 2
    // more", and without a summary line the counts come from the class lines, so one create
    // failure plus one initialise failure reads as "created and initialised".
    const ReasonCase cases[] {
        { "not named .vst3", layout ([] (auto& l) { l.hasVst3Name = l.exists = l.isFolder = l.hasContents = false; }), "", std::nullopt,
          "the path does not end in .vst3" },
        { "missing bundle", layout ([] (auto& l) { l.exists = l.isFolder = l.hasContents = false; }), "", std::nullopt,
          "the bundle does not exist" },
        { "a file", layout ([] (auto& l) { l.isFolder = l.hasContents = false; }), "", std::nullopt,
          "the bundle is a file, not a folder" },
        { "no Contents", layout ([] (auto& l) { l.hasContents = false; }), "", std::nullopt,
          "the bundle has no Contents folder" },
        { "other machines only", layout ([] (auto& l) { l.hasPlatformFolder = false; l.binary.clear(); l.contentsFolders = { "Resources", "aarch64-linux", "x86_64-win" }; }), "", std::nullopt,
          "no x86_64-linux binary; the bundle has only aarch64-linux, x86_64-win" },
        { "no binary folder", layout ([] (auto& l) { l.hasPlatformFolder = false; l.binary.clear(); l.contentsFolders = { "Resources" }; }), "", std::nullopt,
          "no x86_64-linux binary; the bundle has no binary folder" },
        { "binary of another name", layout ([] (auto& l) { l.binary.clear(); l.platformFiles = { "Other.so" }; }), "", std::nullopt,
          "no binary Contents/x86_64-linux/Echo.so; the folder has only Other.so" },
        { "many other names", layout ([] (auto& l) { l.binary.clear(); l.platformFiles = { "a", "b", "c", "d", "e", "f", "g", "h" }; }), "", std::nullopt,
          "no binary Contents/x86_64-linux/Echo.so; the folder has only a, b, c, d, e, f and 2 more" },
        { "binary name taken by a folder", layout ([] (auto& l) { l.binary.clear(); l.platformFiles = { "Echo.so", "Other.so" }; }), "", std::nullopt,
          "no binary Contents/x86_64-linux/Echo.so; that name is a folder or a broken link" },
        { "empty binary folder", layout ([] (auto& l) { l.binary.clear(); l.platformFiles.clear(); }), "", std::nullopt,
          "no binary Contents/x86_64-linux/Echo.so; the folder is empty" },

        { "loader's message", layout(), "load\tx\nload-error\tlibc.so.6: version `GLIBC_2.38' not found (required by Echo.so)\ndone\n", exited (0),
          "the binary cannot be loaded: libc.so.6: version `GLIBC_2.38' not found (required by Echo.so)" },
        { "entry refuses", layout(), "load\tx\nentry\nentry-refused\ndone\n", exited (0),
          "the binary's ModuleEntry returned false" },
        { "no entry point", layout(), "load\tx\nentry\nno-factory-entry\ndone\n", exited (0),
          "the binary has no VST3 entry point (GetPluginFactory)" },
        { "no factory", layout(), loaded + "factory-null\ndone\n", exited (0),
          "the binary's GetPluginFactory returned no factory" },
        { "no classes", layout(), loaded + "classes\t0\nsummary\t0\t0\t0\t0\t0\ndone\n", exited (0),
          "its factory lists no classes" },
        { "classes claimed, none described", layout(), loaded + "classes\t3\nsummary\t0\t0\t0\t0\t0\ndone\n", exited (0),
          "its factory claims 3 classes but describes none" },
        { "controllers only", layout(),
          loaded + "classes\t2\nclass\tComponent Controller Class\tA\nclass\tComponent Controller Class\tB\nsummary\t2\t0\t0\t0\t0\ndone\n", exited (0),
          "its factory lists no audio-module class, only Component Controller Class" },
        { "audio class not created", layout(),
          loaded + "classes\t1\nclass\tAudio Module Class\tEcho\ncreate\tEcho\ncreate-failed\tEcho\nsummary\t1\t1\t1\t0\t0\ndone\n", exited (0),
          "its audio-module class \"Echo\" cannot be created" },
        { "audio classes not initialised", layout(),
          loaded + "classes\t2\nclass\tAudio Module Class\tA\ncreate\tA\ninitialize-failed\tA\nclass\tAudio Module Class\tB\ncreate\tB\ninitialize-failed\tB\nsummary\t2\t2\t0\t2\t0\ndone\n", exited (0),
          "none of its 2 audio-module classes can be initialised" },
        { "usable yet nothing found", layout(),
          loaded + "classes\t1\nclass\tAudio Module Class\tA\ncreate\tA\nusable\tA\nsummary\t1\t1\t0\t0\t1\ndone\n", exited (0),
          "its factory offers 1 audio-module class that can be created and initialised, yet the scan took none" },
        { "counts from the lines when the summary is missing", layout(),
          loaded + "classes\t2\nclass\tAudio Module Class\tA\ncreate\tA\ncreate-failed\tA\nclass\tAudio Module Class\tB\ncreate\tB\ninitialize-failed\tB\ndone\n", exited (0),
          "none of its 2 audio-module classes can be created and initialised" },

        { "crash in the factory", layout(), loaded, signalled (SIGSEGV),
          "the binary crashed (signal 11, Segmentation fault) in GetPluginFactory" },
        { "crash while loading", layout(), "load\tx\n", signalled (SIGABRT),
          "the binary crashed (signal 6, Aborted) while being loaded" },
        { "exit in ModuleEntry", layout(), "load\tx\nentry\n", exited (1),
          "the binary ended with status 1 in ModuleEntry" },
        { "hang while creating", layout(), loaded + "classes\t1\nclass\tAudio Module Class\tEcho\ncreate\tEcho\n", killed (LimitHit::time),
          "the binary ran past the time limit while creating and initialising \"Echo\"" },
        { "memory while listing", layout(), loaded + "classes\t1\n", killed (LimitHit::memory, 300 * 1024 * 1024),
          "the binary passed the memory limit (reached 300 MiB) while listing its factory's classes" },
        { "helper missing", layout(), "", notStarted (ENOENT),
          "no plug-in found (the diagnosis helper could not start: No such file or directory)" },
        { "not the helper", layout(), "Usage: something else\n", exited (1),
          "no plug-in found (the diagnosis helper ended with status 1 before its first step)" },
        { "helper missing, layout known", layout ([] (auto& l) { l.binary.clear(); l.platformFiles.clear(); }), "", notStarted (ENOENT),
          "no binary Contents/x86_64-linux/Echo.so; the folder is empty (the diagnosis helper could not start: No such file or directory)" },

        { "module information not JSON", withModuleInfo (layout()),
          info + "info-error\tnot JSON: expected colon\t3\t7\n" + loaded + "classes\t1\nclass\tComponent Controller Class\tC\nsummary\t1\t0\t0\t0\t0\ndone\n", exited (0),
          "moduleinfo.json rejected (not JSON: expected colon at line 3, column 7); then: its factory lists no audio-module class, only Component Controller Class" },
        { "module information with a key missing", withModuleInfo (layout()),
          info + "info-error\t'Classes' key missing\t\t\nload\tx\nload-error\tlibfoo.so: cannot open shared object file: No such file or directory\ndone\n", exited (0),
          "moduleinfo.json rejected ('Classes' key missing); then: the binary cannot be loaded: libfoo.so: cannot open shared object file: No such file or directory" },
        { "module information without audio modules", withModuleInfo (layout()),
          info + "info-classes\t1\t0\t0\ninfo-category\tComponent Controller Class\nload\tx\nentry\nno-factory-entry\ndone\n", exited (0),
          "moduleinfo.json rejected (it lists no audio-module class, only Component Controller Class); then: the binary has no VST3 entry point (GetPluginFactory)" },
        { "module information with a bad CID", withModuleInfo (layout()),
          info + "info-classes\t1\t1\t0\nload\tx\nentry\nno-factory-entry\ndone\n", exited (0),
          "moduleinfo.json rejected (its audio-module class has no valid CID); then: the binary has no VST3 entry point (GetPluginFactory)" },
        { "module information that crashes its parser", withModuleInfo (layout()), info, signalled (SIGSEGV),
          "moduleinfo.json rejected (its parser crashed (signal 11, Segmentation fault)); then: the binary was not tried" },
        { "module information, no binary", withModuleInfo (layout ([] (auto& l) { l.hasPlatformFolder = false; l.binary.clear(); l.contentsFolders = { "Resources", "aarch64-linux" }; })),
          info + "info-unreadable\tPermission denied\ndone\n", exited (0),
          "moduleinfo.json rejected (cannot be read: Permission denied); then: no x86_64-linux binary; the bundle has only aarch64-linux" },

        { "plug-in text is cleaned", layout(), "load\tx\nload-error\tbad \xff\x01 text\ndone\n", exited (0),
          "the binary cannot be loaded: bad ?  text" },
        { "lines that are no facts are skipped", layout(), "hello\nload\tx\n\n\tstray\nload-error\tmissing\ndone\n", exited (0),
          "the binary cannot be loaded: missing" },
    };

    // EXPECT rather than ASSERT lets every case run even after one fails; each output is parsed by
    // readDiagnosisFacts and then decided together with its layout and process end.
    for (const auto& c : cases)
        EXPECT_EQ (reasonForNothingFound (c.layout, readDiagnosisFacts (c.output), c.helper), c.reason) << c.what;
}

// However long or malformed the helper's text, the reason must stay a single line of bounded
// length.
TEST (DiagnosisReason, IsOneBoundedLine)
{
    // A 5000-byte loader message, followed by a line of non-ASCII bytes that is no fact, must be
    // cut down and must not add a line break.
    const auto reason = reasonForNothingFound (layout(), readDiagnosisFacts ("load-error\t" + std::string (5000, 'x') + "\n\xc3\xa9\ndone\n"), exited (0));
    // 5000 bytes of message go in; at most 1000 bytes of reason come out.
    EXPECT_LE (reason.size(), 1000u);
    // No line break at all, so the reason fits in one line of a report.
    EXPECT_EQ (reason.find ('\n'), std::string::npos);
}

// Why a LADSPA library that loads here gave nothing, from the calls the helper took.
TEST (DiagnosisReason, OfALadspaLibraryIsDecidedFromItsCalls)
{
    // LADSPA cases carry no layout: the reason depends only on the helper's lines and on how its
    // process ended.
    struct Case { const char* what; std::string output; ProcessObservation helper; std::string reason; };

    // Output after the library opened and ladspa_descriptor(0) was called, before any plug-in was
    // made.
    const std::string opened = "dlopen\t/p/Echo.so\nladspa_descriptor\t0\n";
    // The first plug-in, index 0, was instantiated and listed, so later cases start from a library
    // whose first plug-in works.
    const std::string listed = opened + "instantiate\tfixture_gain\ninstantiated\tfixture_gain\nladspa_descriptor\t0\nplugin\t0\tfixture_gain\n";
    // A copy of `listed` that the loop extends; `listed` itself stays unchanged for the cases that
    // use it.
    std::string manyRefuse = listed;

    // Eight indices, 1 to 8, each asked for and refused as p1 to p8; with fixture_gain that makes
    // the "plugins 9" of the case below, and the reason names six refusals and then "and 2 more".
    for (int i = 1; i <= 8; ++i)
        manyRefuse += "ladspa_descriptor\t" + std::to_string (i) + "\ninstantiate\tp" + std::to_string (i) + "\ninstantiate-failed\tp" + std::to_string (i) + "\n";

    // The same outcomes as for VST3 bundles, worded for dlopen, ladspa_descriptor and instantiate;
    // helper failures give the same sentences as in the VST3 cases.
    const Case cases[] {
        { "the loader's message", "dlopen\t/p/Echo.so\ndlopen-error\tlibfoo.so: cannot open shared object file\ndone\n", exited (0),
          "the library cannot be loaded: libfoo.so: cannot open shared object file" },
        { "no entry point", "dlopen\t/p/Echo.so\nno-ladspa_descriptor\ndone\n", exited (0),
          "the library has no LADSPA entry point (ladspa_descriptor)" },
        { "no plug-in at index 0", opened + "descriptor-null\t0\ndone\n", exited (0), "its ladspa_descriptor(0) returns no plug-in" },
        { "the first refuses", opened + "instantiate\tfixture_gain\ninstantiate-failed\tfixture_gain\ndone\n", exited (0),
          "its first plug-in \"fixture_gain\" cannot be instantiated (instantiate returned NULL), and then none of the library's plug-ins is taken" },
        { "another refuses", listed + "ladspa_descriptor\t1\nplugins\t2\nladspa_descriptor\t1\ninstantiate\tquad\ninstantiate-failed\tquad\ndone\n", exited (0),
          "its ladspa_descriptor lists 2 plug-ins, of which \"quad\" cannot be instantiated, yet the scan took none" },
        { "many refuse", manyRefuse + "plugins\t9\ndone\n", exited (0),
          "its ladspa_descriptor lists 9 plug-ins, of which \"p1\", \"p2\", \"p3\", \"p4\", \"p5\", \"p6\" and 2 more cannot be instantiated, yet the scan took none" },
        { "every one can be made", listed + "ladspa_descriptor\t1\nplugins\t1\ndone\n", exited (0),
          "its ladspa_descriptor lists 1 plug-in, yet the scan took none" },
        { "a crash in ladspa_descriptor", opened, signalled (SIGSEGV),
          "the library crashed (signal 11, Segmentation fault) in ladspa_descriptor(0)" },
        { "a hang in instantiate", opened + "instantiate\tfixture_gain\n", killed (LimitHit::time),
          "the library ran past the time limit in instantiate of \"fixture_gain\"" },
        { "memory while loading", "dlopen\t/p/Echo.so\n", killed (LimitHit::memory, 300 * 1024 * 1024),
          "the library passed the memory limit (reached 300 MiB) while loading the library" },
        { "helper missing", "", notStarted (ENOENT), "no plug-in found (the diagnosis helper could not start: No such file or directory)" },
        { "not the helper", "Usage: something else\n", exited (1), "no plug-in found (the diagnosis helper ended with status 1 before its first step)" },
        { "plug-in text is cleaned", opened + "instantiate\tbad\xff\x01label\ninstantiate-failed\tbad\xff\x01label\ndone\n", exited (0),
          "its first plug-in \"bad? label\" cannot be instantiated (instantiate returned NULL), and then none of the library's plug-ins is taken" },
    };

    // Each output is parsed and decided by reasonForNoLadspaPlugin, with no bundle layout
    // involved.
    for (const auto& c : cases)
        EXPECT_EQ (reasonForNoLadspaPlugin (readDiagnosisFacts (c.output), c.helper), c.reason) << c.what;

    // A 5000-character label on a call cut short by the time limit still yields at most 1000 bytes
    // of reason.
    const auto reason = reasonForNoLadspaPlugin (readDiagnosisFacts (opened + "instantiate\t" + std::string (5000, 'x') + "\n"), killed (LimitHit::time));
    EXPECT_LE (reason.size(), 1000u);
}

// A LADSPA library's lines: the call begun last, with its plug-in's label or its index, each
// text bounded and cleaned.
TEST (DiagnosisFacts, ReadALadspaLibrarysCalls)
{
    // Fields of the parsed facts: step is the call begun last, creating the plug-in label seen
    // last, index the last descriptor index as text, loadError the loader's message, and done
    // whether the helper printed done.
    struct Case { const char* what; std::string output; std::string step, creating, index, loadError; bool done; };

    // Output of a library that opened and whose first plug-in was instantiated, the prefix for the
    // later-step cases.
    const std::string opened = "dlopen\t/p/Echo.so\nladspa_descriptor\t0\ninstantiate\tfixture_gain\ninstantiated\tfixture_gain\n";
    // Per the expectations: a later ladspa_descriptor index replaces the earlier one while the
    // label stays; an index that is no number reads as "0"; steps after done (exit) still set step
    // and keep done true; a 5000-character label keeps its first 300; the byte 0xff becomes "?"
    // and the control byte becomes a space.
    const Case cases[] {
        { "loading", "dlopen\t/p/Echo.so\n", "dlopen", "", "", "", false },
        { "the loader's message", "dlopen\t/p/Echo.so\ndlopen-error\tlibfoo.so: cannot open\ndone\n", "dlopen", "", "", "libfoo.so: cannot open", true },
        { "the entry", "dlopen\t/p/Echo.so\nladspa_descriptor\t0\n", "ladspa_descriptor", "", "0", "", false },
        { "the listing's later index", opened + "ladspa_descriptor\t0\nplugin\t0\tfixture_gain\nladspa_descriptor\t7\n", "ladspa_descriptor", "fixture_gain", "7", "", false },
        { "an index that is no number", "ladspa_descriptor\tx\n", "ladspa_descriptor", "", "0", "", false },
        { "instantiate", "dlopen\t/p/Echo.so\nladspa_descriptor\t0\ninstantiate\tfixture_gain\n", "instantiate", "fixture_gain", "0", "", false },
        { "connect_port", opened + "connect_port\tfixture_gain\n", "connect_port", "fixture_gain", "0", "", false },
        { "activate", opened + "connect_port\tfixture_gain\nactivate\tfixture_gain\n", "activate", "fixture_gain", "0", "", false },
        { "deactivate", opened + "connect_port\tfixture_gain\nactivate\tfixture_gain\ndeactivate\tfixture_gain\n", "deactivate", "fixture_gain", "0", "", false },
        { "cleanup of the second plug-in", opened + "ladspa_descriptor\t1\ninstantiate\tquad\ncleanup\tquad\n", "cleanup", "quad", "1", "", false },
        { "unloading", opened + "cleanup\tfixture_gain\ndlclose\n", "dlclose", "fixture_gain", "0", "", false },
        { "the process's exit", opened + "dlclose\ndone\nexit\n", "exit", "fixture_gain", "0", "", true },
        { "a label that is no clean text", "instantiate\tbad\xff\x01label\n", "instantiate", "bad? label", "", "", false },
        { "a label past the bound", "instantiate\t" + std::string (5000, 'x') + "\n", "instantiate", std::string (300, 'x'), "", "", false },
    };

    for (const auto& c : cases)
    {
        // Each case is parsed on its own, so no state carries from one output to the next.
        const auto facts = readDiagnosisFacts (c.output);
        EXPECT_EQ (facts.code.step, c.step) << c.what;
        EXPECT_EQ (facts.code.creating, c.creating) << c.what;
        EXPECT_EQ (facts.code.descriptorIndex, c.index) << c.what;
        EXPECT_EQ (facts.code.loadError, c.loadError) << c.what;
        EXPECT_EQ (facts.done, c.done) << c.what;
    }
}

TEST (DiagnosisCommand, NamesTheFilesToCheck)
{
    // A LADSPA library is checked with every step run, the library path given last.
    EXPECT_EQ (ladspaDiagnosisCommand ("/h", "/l/amp.so"), (std::vector<std::string> { "/h", "--all-steps", "--ladspa", "/l/amp.so" }));
    // With no binary in the layout there is nothing to run, so the command is empty and the helper
    // is not started.
    EXPECT_EQ (diagnosisCommand ("/h", layout ([] (auto& l) { l.binary.clear(); })), std::vector<std::string> {});
    // Module information comes before the binary, matching the helper's output, in which the info
    // lines precede load.
    EXPECT_EQ (diagnosisCommand ("/h", withModuleInfo (layout())),
               (std::vector<std::string> { "/h", "--module-info", "/p/Echo.vst3/Contents/Resources/moduleinfo.json",
                                           "--binary", "/p/Echo.vst3/Contents/x86_64-linux/Echo.so" }));
}

//==============================================================================
// Real bundles, the real scanner and the real helper.

struct Scanned
{
    // Only outcome and detail are kept from each ScanResult, which is all the tests compare.
    ScanOutcome outcome;
    std::string detail;
};

// Runs the real scanner over all bundles through the queue and collects one result per bundle
// path; an empty helper path keeps the queue from diagnosing, as the last check of the next test
// shows.
std::map<std::string, Scanned> scanAllOf (const std::vector<std::string>& bundles, const std::string& helper)
{
    QueueOptions options;
    options.scanner = SCANNER_PATH;
    // Two jobs, so more than one bundle can be scanned at a time.
    options.jobs = 2;
    options.diagnosisHelper = helper;

    std::map<std::string, Scanned> results;
    // Never set, so scanAll runs every bundle to the end.
    const std::atomic<bool> stop { false };
    // A bundle reported twice would keep only its last result, which the callers' size check would
    // catch as a missing entry.
    scanAll (bundles, options, stop, {}, [&] (const std::string& bundle, ScanResult&& r) { results[bundle] = { r.outcome, r.detail }; });
    return results;
}

TEST (Diagnosis, NamesWhyEachBundleGaveNothing)
{
    // Faulty bundles are made as copies in the sandbox, so the built fixtures stay intact and can
    // be scanned as they are further down.
    Sandbox sandbox;
    // The platform folder name of this machine; expected reasons are built from it, so the test
    // holds on any machine the fixtures are built for.
    const auto arch = machineFolder();
    // Path of a named bundle in the sandbox, with .vst3 appended.
    const auto at = [&] (const std::string& name) { return sandbox / (name + ".vst3"); };

    // Only a binary for another machine.
    copyFixture ("TapeEcho", at ("OtherMachine"));
    // Renaming the only platform folder leaves the bundle with a binary for aarch64-linux alone.
    fs::rename (at ("OtherMachine") / "Contents" / arch, at ("OtherMachine") / "Contents/aarch64-linux");

    // A binary that is not named after the bundle.
    copyFixture ("TapeEcho", at ("Renamed"));
    // The copy's binary carries the bundle's name, Renamed.so, as the rename's source shows;
    // renaming it to Other.so leaves the expected file missing.
    fs::rename (at ("Renamed") / "Contents" / arch / "Renamed.so", at ("Renamed") / "Contents" / arch / "Other.so");

    // The binary without the library beside it that it needs.
    copyFixture ("NeedsLibrary", at ("NeedsLibrary"));

    // These three copies stay as built; their reasons come from running the binary in the helper,
    // not from the layout.
    copyFixture ("NoFactoryEntry", at ("NoFactoryEntry"));
    copyFixture ("EntryRefuses", at ("EntryRefuses"));
    copyFixture ("ControllerOnly", at ("ControllerOnly"));

    // Module information that the SDK's parser rejects, beside a binary that finds nothing.
    copyFixture ("ControllerOnly", at ("BrokenInfo"));
    // The third line lacks the colon after "Version": two spaces and the 9-character "Version"
    // fill columns 1 to 11, a space is column 12, so the parser stops at the quote in column 13,
    // the column named in the expected reason.
    writeFile (at ("BrokenInfo") / "Contents/Resources/moduleinfo.json", "{\n  \"Name\": \"BrokenInfo\",\n  \"Version\" \"1.0\"\n}\n");

    // Module information that parses but lists no audio module.
    copyFixture ("ControllerOnly", at ("ControllerInfo"));
    // The module information parses and has one class, a controller, so it is rejected for listing
    // no audio module, and the binary's own listing gives the same finding after "then:".
    writeFile (at ("ControllerInfo") / "Contents/Resources/moduleinfo.json",
               moduleInfoJson ("Diagnosis Fixtures", { { "42424242424242424242424242424242", "Component Controller Class", "Lonely Controller", "Diagnosis Fixtures", "1.0.0", {} } }));

    // Keyed by bundle name, the reason the queue must put in each copy's detail.
    const std::map<std::string, std::string> expected {
        { "OtherMachine", "no " + arch + " binary; the bundle has only aarch64-linux" },
        { "Renamed", "no binary Contents/" + arch + "/Renamed.so; the folder has only Other.so" },
        { "NeedsLibrary", "the binary cannot be loaded: libbrimvax_fixture_dependency.so: cannot open shared object file: No such file or directory" },
        { "NoFactoryEntry", "the binary has no VST3 entry point (GetPluginFactory)" },
        { "EntryRefuses", "the binary's ModuleEntry returned false" },
        { "ControllerOnly", "its factory lists no audio-module class, only Component Controller Class" },
        { "BrokenInfo", "moduleinfo.json rejected (not JSON: expected colon at line 3, column 13); then: its factory lists no audio-module class, only Component Controller Class" },
        { "ControllerInfo", "moduleinfo.json rejected (it lists no audio-module class, only Component Controller Class); then: its factory lists no audio-module class, only Component Controller Class" },
    };

    std::vector<std::string> bundles;

    // Map order gives the scan list; results are looked up by path afterwards, so the order plays
    // no part.
    for (const auto& [name, reason] : expected)
        bundles.push_back (at (name).string());

    // The same binaries where the fixtures were built are found: the fault is in what the copies lack.
    bundles.push_back (fixtureBundle ("TapeEcho").string());
    bundles.push_back (fixtureBundle ("NeedsLibrary").string());

    // Real scanner and real helper, through the same queue the program uses.
    const auto results = scanAllOf (bundles, diagnosisHelper);
    // One result per bundle; each .at below would throw on a bundle that got none.
    ASSERT_EQ (results.size(), bundles.size());

    for (const auto& [name, reason] : expected)
    {
        const auto& r = results.at (at (name).string());
        // The detail is streamed on failure so that an unexpected outcome shows its reason.
        EXPECT_EQ (r.outcome, ScanOutcome::nothingFound) << name << ": " << r.detail;
        EXPECT_EQ (r.detail, reason) << name;
    }

    // The original fixtures are found, so each copy's reason stems from what was removed or
    // changed in it.
    EXPECT_EQ (results.at (fixtureBundle ("TapeEcho").string()).outcome, ScanOutcome::found);
    EXPECT_EQ (results.at (fixtureBundle ("NeedsLibrary").string()).outcome, ScanOutcome::found);

    // Without a helper the queue leaves the scan's own detail.
    const auto plain = scanAllOf ({ at ("ControllerOnly").string() }, "");
    // No helper, so the queue's detail stays the scanner's own "no plug-in found".
    EXPECT_EQ (plain.at (at ("ControllerOnly").string()).detail, "no plug-in found");
}

// The SDK's module-information parser recurses once per level of nesting: a file of nested
// brackets overflows the stack of the process that parses it. That process is the helper.
TEST (Diagnosis, ContainsWhatCrashesTheParser)
{
    Sandbox sandbox;
    const auto bundle = copyFixture ("ControllerOnly", sandbox / "Deep.vst3");
    // Two million opening brackets and nothing else, deep enough to exhaust the parser's stack.
    writeFile (bundle / "Contents/Resources/moduleinfo.json", std::string (2000000, '['));

    // A request for the bundle alone, run directly rather than through the queue.
    ScanRequest request;
    request.scanner = SCANNER_PATH;
    request.fileOrIdentifier = bundle.string();

    // The scanner, which parses it in its own process, crashes on it.
    EXPECT_EQ (runScan (request).outcome, ScanOutcome::crashed);

    // The helper crashes where the scanner did, and the crash becomes the reason; the binary step
    // never ran, hence "not tried".
    EXPECT_EQ (diagnoseNothingFound (request, diagnosisHelper),
               "moduleinfo.json rejected (its parser crashed (signal 11, Segmentation fault)); then: the binary was not tried");

    // A stop flag already set makes diagnoseNothingFound return nullopt, no reason at all.
    const std::atomic<bool> stopped { true };
    EXPECT_EQ (diagnoseNothingFound (request, diagnosisHelper, &stopped), std::nullopt);
}

TEST (Diagnosis, ReadsTheLayoutFromDisk)
{
    Sandbox sandbox;
    const auto bundle = copyFixture ("TapeEcho", sandbox / "Echo.vst3");
    // Module information in both places the layout looks, to check that both are reported and in
    // which order.
    writeFile (bundle / "Contents/moduleinfo.json", "{}");
    writeFile (bundle / "Contents/Resources/moduleinfo.json", "{}");

    // A trailing slash on the path must still lead to the same binary path.
    const auto l = readBundleLayout (bundle.string() + "/");
    EXPECT_TRUE (l.exists && l.isFolder && l.hasContents && l.hasPlatformFolder);
    EXPECT_EQ (l.binary, (bundle / "Contents" / machineFolder() / "Echo.so").string());
    // Only folders of Contents are listed; the moduleinfo.json file placed there is not among
    // them.
    EXPECT_EQ (l.contentsFolders, (std::vector<std::string> { "Resources", machineFolder() }));
    // The Resources copy comes first, then the one directly in Contents.
    EXPECT_EQ (l.moduleInfoFiles, (std::vector<std::string> { (bundle / "Contents/Resources/moduleinfo.json").string(),
                                                              (bundle / "Contents/moduleinfo.json").string() }));

    const auto binary = bundle / "Contents" / machineFolder() / "Echo.so";
    fs::remove (binary);
    fs::remove_all (bundle / "Contents/Resources");
    fs::remove (bundle / "Contents/moduleinfo.json");
    // A link to a file that does not exist takes the binary's name, so the expected name is
    // present yet no binary is.
    fs::create_symlink ("Nowhere.so", binary);
    // Empty facts and no helper run: the reason comes from the layout alone.
    EXPECT_EQ (reasonForNothingFound (readBundleLayout (bundle.string()), {}, std::nullopt),
               "no binary Contents/" + machineFolder() + "/Echo.so; that name is a folder or a broken link");

    writeFile (sandbox / "File.vst3", "not a folder");
    // A regular file with a .vst3 name exists but is no folder.
    EXPECT_FALSE (readBundleLayout ((sandbox / "File.vst3").string()).isFolder);
    EXPECT_FALSE (readBundleLayout ((sandbox / "Missing.vst3").string()).exists);
    // The .vst3 ending is matched regardless of case, so .VST3 counts while .vst3x does not.
    EXPECT_TRUE (readBundleLayout ((sandbox / "Missing.VST3").string()).hasVst3Name);
    EXPECT_FALSE (readBundleLayout ((sandbox / "Echo.vst3x").string()).hasVst3Name);
}

TEST (Diagnosis, HelperIsFoundBesideTheScanner)
{
    // The helper sits in the scanner's directory, so looking beside SCANNER_PATH finds the build's
    // helper path.
    EXPECT_EQ (diagnosisHelperBeside (SCANNER_PATH), diagnosisHelper);
    // A scanner path in a directory that does not exist gives an empty path, the value that turns
    // diagnosis off in the queue.
    EXPECT_EQ (diagnosisHelperBeside ("/nowhere/Brimvax_Scanner"), "");
}

//==============================================================================
// Debian's third-party plug-ins.

const fs::path corpus = fs::path (CORPUS_DIR) / "usr/lib/vst3";

// Parses "major.minor" from the running C library; e.g. "2.36" gives 2 and 36, older than 2.38,
// and "2.39" is not; if parsing fails both stay 0 and the library counts as older.
bool libcOlderThan (int major, int minor)
{
    int haveMajor = 0, haveMinor = 0;
    std::sscanf (gnu_get_libc_version(), "%d.%d", &haveMajor, &haveMinor);
    return haveMajor < major || (haveMajor == major && haveMinor < minor);
}

// Each corpus binary alone, without the module information that lets the scanner skip its code:
// it is found, or the diagnosis gives the loader's message. The SDK's sample plug-ins (the
// bundles that ship module information) are built against a C library newer than this one.
TEST (Diagnosis, CorpusBinariesThatCannotLoadSaySo)
{
    // The corpus is optional; without it the test is skipped, not failed.
    if (! fs::is_directory (corpus))
        GTEST_SKIP() << "no corpus at " << corpus;

    Sandbox sandbox;
    std::vector<std::string> bundles;
    // Per bundle copy, whether it must fail to load because its binary wants a C library newer
    // than this one.
    std::map<std::string, bool> needsNewerLibc;

    // Each copy holds only the binary, with no module information, so the scanner has to load and
    // run its code.
    for (const auto& entry : fs::directory_iterator (corpus))
    {
        // The stem names the binary: again.vst3 holds Contents/<platform>/again.so.
        const auto name = entry.path().stem().string();
        const auto copy = sandbox / entry.path().filename();
        fs::create_directories (copy / "Contents" / machineFolder());
        fs::copy_file (entry.path() / "Contents" / machineFolder() / (name + ".so"), copy / "Contents" / machineFolder() / (name + ".so"));
        bundles.push_back (copy.string());
        // Decided from the original bundle, since the copy never has module information; only the
        // bundles that ship it are expected to need 2.38.
        needsNewerLibc[copy.string()] = fs::exists (entry.path() / "Contents/Resources/moduleinfo.json") && libcOlderThan (2, 38);
    }

    // And one of them with its module information broken.
    const auto broken = sandbox / "broken" / "again.vst3";
    fs::create_directories (broken / "Contents" / machineFolder());
    fs::copy_file (corpus / "again.vst3/Contents" / machineFolder() / "again.so", broken / "Contents" / machineFolder() / "again.so");
    // An array opened and then closed with a brace, so the parser rejects the JSON itself.
    writeFile (broken / "Contents/Resources/moduleinfo.json", "{ \"Name\": \"again\", \"Classes\": [ }");
    bundles.push_back (broken.string());
    // Always the same sample binary, so whether it loads depends on the C library alone.
    needsNewerLibc[broken.string()] = libcOlderThan (2, 38);

    const auto results = scanAllOf (bundles, diagnosisHelper);
    ASSERT_EQ (results.size(), bundles.size());
    // Counts the bundles held to the load failure, so the test can report a skip when there are
    // none.
    int cannotLoad = 0;

    for (const auto& bundle : bundles)
    {
        const auto& r = results.at (bundle);

        if (! needsNewerLibc.at (bundle))
        {
            // rfind with position 0 tests for a prefix: the binary was found, or its reason opens
            // with the loader's message.
            EXPECT_TRUE (r.outcome == ScanOutcome::found || r.detail.rfind ("the binary cannot be loaded: ", 0) == 0) << bundle << ": " << r.detail;
            continue;
        }

        ++cannotLoad;
        // Even an unloadable binary ends as nothing found, with the reason in the detail.
        EXPECT_EQ (r.outcome, ScanOutcome::nothingFound) << bundle;
        EXPECT_NE (r.detail.find ("cannot be loaded: "), std::string::npos) << bundle << ": " << r.detail;
        // The loader's own words for the first thing it misses: the C library's version, or on a
        // machine without the plug-ins' other libraries (libxcb-util on a bare system) that one.
        EXPECT_TRUE (r.detail.find ("version `GLIBC_2.38' not found") != std::string::npos
                     || r.detail.find (": cannot open shared object file: No such file or directory") != std::string::npos)
            << bundle << ": " << r.detail;
    }

    // Whether the binary loads or not, the broken module information is named first, as a JSON
    // error.
    EXPECT_EQ (results.at (broken.string()).detail.rfind ("moduleinfo.json rejected (not JSON: ", 0), 0u) << results.at (broken.string()).detail;

    // With no bundle held to the load failure the test reports a skip after its other checks have
    // run, instead of passing.
    if (cannotLoad == 0)
        GTEST_SKIP() << "this C library loads every corpus binary";
}

} // namespace
