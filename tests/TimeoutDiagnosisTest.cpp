// Why a scan gave no answer or took too much memory: the reason decided from where the scanner
// was stopped and from what the diagnosis helper printed (tables, no process), the parts that
// read another process (tables), then fixtures that hang, spin and allocate, scanned by
// brimvax-scan, which looks at a scanner at its time limit and runs the helper on each.

#include "LibraryRun.h"

#include "Observations.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>


namespace
{

using namespace brimvax;
using namespace observations;

//==============================================================================
// The reason from what was seen.

ProcessObservation stoppedAt (StuckPlace place)
{
    // Builds the observation of a scanner killed at its time limit, then sets where it was stuck.
    // Every timed-out case below starts from it, so only the place differs between them.
    auto seen = killed (LimitHit::time);
    seen.stuckAt = std::move (place);
    return seen;
}

// Like stoppedAt, but starts from leftAfterKill. The expected detail then ends with "the scanner
// did not end within 5 s of SIGKILL and was left".
ProcessObservation stoppedAndLeft (StuckPlace place)
{
    auto seen = leftAfterKill (LimitHit::time);
    seen.stuckAt = std::move (place);
    return seen;
}

// The helper's output is one step per line, its fields split by tabs. Each string below stops
// after a different step, and the last step decides the wording: toCreate gives "while creating",
// toInitialise gives "while initialising".
const std::string binary = "/p/Echo.vst3/Contents/x86_64-linux/Echo.so";
const std::string toCreate = "load\t" + binary + "\nentry\nfactory\nclasses\t1\nclass\tAudio Module Class\tTape Echo\ncreate\tTape Echo\n";
const std::string toInitialise = toCreate + "initialize\tTape Echo\n";
// A helper that printed every step up to exit. It never hung, so the reason names no step even
// though the scan itself was stuck.
const std::string allSteps = toInitialise + "usable\tTape Echo\nbuses\tTape Echo\nterminate\tTape Echo\nsummary\t1\t1\t0\t0\t1\n"
                             "done\nunload\nclose\nexit\n";

// The LADSPA steps. A run that ends at ladspa_descriptor gives "in ladspa_descriptor(0)", and one
// that ends at instantiate gives "in instantiate of \"fixture_gain\"".
const std::string toDescriptor = "dlopen\t/p/Echo.so\nladspa_descriptor\t0\n";
const std::string toInstantiate = toDescriptor + "instantiate\tfixture_gain\n";

// A wait in the C library called from the plug-in. The cases show that the facts name the caller
// (Echo.so, waitForever) as module and function, and keep clock_nanosleep only as what was waited
// in.
const StuckPlace inSleep { "clock_nanosleep", "libc.so.6", "clock_nanosleep", "Echo.so", "waitForever" };

// One input to classify and explainLimit, with the outcome, detail and facts expected from it. The
// helper is optional because a case may have no observation of it.
struct LimitCase
{
    // What the case checks; printed with each failed expectation.
    const char* what;
    ProcessObservation scan;
    std::string output;                            // the helper's standard output
    std::optional<ProcessObservation> helper;
    ScanOutcome outcome;
    std::string detail;
    FailureFacts facts;
};

TEST (LimitReason, IsDecidedFromWhereItWasStoppedAndTheHelpersSteps)
{
    // The third argument, 3, is the count of processes, which appears in the detail as "the scan's
    // 3 processes". The 502 MiB shows up as "reached 502 MiB".
    const auto timeLimit = killed (LimitHit::time);
    const auto memoryLimit = killed (LimitHit::memory, 502 * 1024 * 1024, 3);

    // Cases where the helper gives no step are worth reading closely. This happens when it
    // crashed, could not start, was killed before its first line, or stopped somewhere other than
    // the scan. The detail then keeps only what the scan's own place gave, or just "no answer
    // within 3 s". A memory limit never names a place, only the step.
    const LimitCase cases[] {
        { "waiting in a call made by the plug-in", stoppedAt (inSleep), toInitialise, killed (LimitHit::time), ScanOutcome::timedOut,
          "waiting in clock_nanosleep (called from waitForever in Echo.so) while initialising \"Tape Echo\", no answer within 3 s",
          { "initialize", "", "Echo.so", "waitForever", "", "clock_nanosleep" } },
        { "a call made from a binary without symbols", stoppedAt ({ "read", "libc.so.6", "read", "Echo.so", "" }), toCreate, killed (LimitHit::time),
          ScanOutcome::timedOut, "waiting in read (called from Echo.so) while creating \"Tape Echo\", no answer within 3 s",
          { "create", "", "Echo.so", "", "", "read" } },
        { "a call with no caller found outside the C library", stoppedAt ({ "futex", "libc.so.6", "", "", "" }), toInitialise, killed (LimitHit::time),
          ScanOutcome::timedOut, "waiting in futex (called from libc.so.6) while initialising \"Tape Echo\", no answer within 3 s",
          { "initialize", "", "libc.so.6", "", "", "futex" } },
        { "the helper stopped where the scan was stuck", stoppedAt (inSleep), toInitialise, stoppedAt (inSleep), ScanOutcome::timedOut,
          "waiting in clock_nanosleep (called from waitForever in Echo.so) while initialising \"Tape Echo\", no answer within 3 s",
          { "initialize", "", "Echo.so", "waitForever", "", "clock_nanosleep" } },
        { "the helper stopped elsewhere, still loading within its shorter bound", stoppedAt (inSleep), "load\t" + binary + "\n",
          stoppedAt ({ "clock_nanosleep", "libc.so.6", "clock_nanosleep", "Echo.so", "loadSlowly" }), ScanOutcome::timedOut,
          "waiting in clock_nanosleep (called from waitForever in Echo.so), no answer within 3 s",
          { "", "", "Echo.so", "waitForever", "", "clock_nanosleep" } },
        { "busy in the plug-in's code", stoppedAt ({ "", "Echo.so", "spinForever", "", "" }), toCreate, killed (LimitHit::time),
          ScanOutcome::timedOut, "busy in Echo.so (spinForever) while creating \"Tape Echo\", no answer within 3 s",
          { "create", "", "Echo.so", "spinForever", "", "" } },
        { "busy in the C library for the plug-in", stoppedAt ({ "", "libc.so.6", "memset", "Echo.so", "fill" }), toInitialise, killed (LimitHit::time),
          ScanOutcome::timedOut, "busy in libc.so.6 (memset), called from fill in Echo.so while initialising \"Tape Echo\", no answer within 3 s",
          { "initialize", "", "Echo.so", "fill", "", "" } },
        { "busy in code of no file", stoppedAt ({}), "load\t" + binary + "\n", killed (LimitHit::time), ScanOutcome::timedOut,
          "busy in code that lies in no file while loading the binary, no answer within 3 s", { "load", "", "", "", "", "" } },
        { "a function's name that looks like the reason's own words",
          stoppedAt ({ "", "Echo.so", "f(int, no answer within 9 s)", "", "" }), toCreate, killed (LimitHit::time), ScanOutcome::timedOut,
          "busy in Echo.so (f(int, no answer within 9 s)) while creating \"Tape Echo\", no answer within 3 s",
          { "create", "", "Echo.so", "f(int, no answer within 9 s)", "", "" } },
        { "a scanner that could not be looked at", timeLimit, toInitialise, killed (LimitHit::time), ScanOutcome::timedOut,
          "no answer within 3 s while initialising \"Tape Echo\"", { "initialize", "", "", "", "", "" } },
        { "a scanner left after the kill", stoppedAndLeft (inSleep), toInitialise, killed (LimitHit::time), ScanOutcome::timedOut,
          "waiting in clock_nanosleep (called from waitForever in Echo.so) while initialising \"Tape Echo\", no answer within 3 s; "
          "the scanner did not end within 5 s of SIGKILL and was left", { "initialize", "", "Echo.so", "waitForever", "", "clock_nanosleep" } },
        { "a helper that took every step without hanging", stoppedAt (inSleep), allSteps, exited (0), ScanOutcome::timedOut,
          "waiting in clock_nanosleep (called from waitForever in Echo.so), no answer within 3 s",
          { "", "", "Echo.so", "waitForever", "", "clock_nanosleep" } },
        { "a helper that crashed instead", timeLimit, toInitialise, signalled (SIGSEGV), ScanOutcome::timedOut, "no answer within 3 s", {} },
        { "a helper that could not start", timeLimit, "", notStarted (ENOENT), ScanOutcome::timedOut, "no answer within 3 s", {} },
        { "a helper ended at its bound before its first step", timeLimit, "", killed (LimitHit::time), ScanOutcome::timedOut,
          "no answer within 3 s", {} },
        { "memory passed in a step, the helper passing it too", memoryLimit, toInitialise, killed (LimitHit::memory), ScanOutcome::outOfMemory,
          "resident memory of the scan's 3 processes passed the limit of 500 MiB (reached 502 MiB) while initialising \"Tape Echo\"",
          { "initialize", "", "", "", "", "" } },
        { "memory, the helper stopped at its time bound", memoryLimit, toCreate, killed (LimitHit::time), ScanOutcome::outOfMemory,
          "resident memory of the scan's 3 processes passed the limit of 500 MiB (reached 502 MiB) while creating \"Tape Echo\"",
          { "create", "", "", "", "", "" } },
        { "a LADSPA plug-in waiting in its instantiate", stoppedAt ({ "pause", "libc.so.6", "pause", "Echo.so", "instantiate" }), toInstantiate,
          stoppedAt ({ "pause", "libc.so.6", "pause", "Echo.so", "instantiate" }), ScanOutcome::timedOut,
          "waiting in pause (called from instantiate in Echo.so) in instantiate of \"fixture_gain\", no answer within 3 s",
          { "instantiate", "", "Echo.so", "instantiate", "", "pause" } },
        { "a LADSPA library busy in ladspa_descriptor", stoppedAt ({ "", "Echo.so", "ladspa_descriptor", "", "" }), toDescriptor, killed (LimitHit::time),
          ScanOutcome::timedOut, "busy in Echo.so (ladspa_descriptor) in ladspa_descriptor(0), no answer within 3 s",
          { "ladspa_descriptor", "", "Echo.so", "ladspa_descriptor", "", "" } },
        { "memory passed in a LADSPA plug-in's instantiate", memoryLimit, toInstantiate, killed (LimitHit::memory), ScanOutcome::outOfMemory,
          "resident memory of the scan's 3 processes passed the limit of 500 MiB (reached 502 MiB) in instantiate of \"fixture_gain\"",
          { "instantiate", "", "", "", "", "" } },
        { "memory, the helper not passing it", memoryLimit, allSteps, exited (0), ScanOutcome::outOfMemory,
          "resident memory of the scan's 3 processes passed the limit of 500 MiB (reached 502 MiB)", {} },
    };

    // These limits are what appear in every expected detail: timeoutSeconds 3 gives "within 3 s",
    // and 500 * 1024 * 1024 bytes gives "the limit of 500 MiB".
    ScanRequest request;
    request.fileOrIdentifier = "/p/Echo.vst3";
    request.timeoutSeconds = 3;
    request.memoryLimitBytes = 500 * 1024 * 1024;

    for (const auto& c : cases)
    {
        // classify judges the scan from its observation alone. explainLimit then refines that
        // result with the facts parsed from the helper's output and with how the helper itself
        // ended.
        auto result = classify (request, c.scan, std::nullopt);
        explainLimit (result, readDiagnosisFacts (c.output), c.helper);
        EXPECT_EQ (result.outcome, c.outcome) << c.what;
        EXPECT_EQ (result.detail, c.detail) << c.what;
        // FailureFacts is compared with == only, so the message prints the members that explain a
        // mismatch.
        EXPECT_TRUE (result.facts == c.facts) << c.what << ": step " << result.facts.step << ", module " << result.facts.module
                                              << ", function " << result.facts.function << ", waitingIn " << result.facts.waitingIn;
    }
}

TEST (LimitReason, TheHelperNeverTakesASecondTimeLimit)
{
    // The helper's bound is derived from the scan's time limit. With a limit of 2 s it must stay
    // below 2 s. With a day it is capped at limitDiagnosisMaxSeconds, so a long limit cannot make
    // the helper long too.
    EXPECT_LT (limitDiagnosisSeconds (2), 2.0);
    EXPECT_LE (limitDiagnosisSeconds (86400), limitDiagnosisMaxSeconds);
}

//==============================================================================
// Reading another process: its maps, its stack's return addresses, the names of its calls.

TEST (StuckPlaceParts, MapsGiveTheExecutableMappingsInOrder)
{
    // Lines that must be dropped: the r--p and rw-p mappings, the garbage line, and the range
    // whose end is below its start. Lines that must be kept: an executable anonymous mapping
    // (empty path), [vdso], a path holding spaces, and "/cut", which has no newline after it.
    const std::string maps =
        "00400000-00401000 r--p 00000000 fd:01 123 /usr/bin/Brimvax_Scanner\n"
        "00401000-00500000 r-xp 00001000 fd:01 123 /usr/bin/Brimvax_Scanner\n"
        "7f0000000000-7f0000010000 rw-p 00000000 00:00 0 \n"
        "7f0000010000-7f0000020000 r-xp 00002000 fd:01 77 /home/u/.vst3/My Echo.vst3/Contents/x86_64-linux/My Echo.so\n"
        "7f0000020000-7f0000030000 r-xp 00000000 00:00 0 \n"
        "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0                          [vdso]\n"
        "garbage line\n"
        "7f0000040000-7f0000030000 r-xp 00000000 fd:01 78 /backwards\n"
        "7f0000050000-7f0000060000 r-xp 00000000 fd:01 79 /cut";

    // A bound of 100 lets every one of the 5 executable mappings through. They come back in the
    // order the file lists them, and the offset is read from the third field (0x2000 for the
    // Echo.so line).
    const auto mappings = executableMappingsIn (maps, 100);
    ASSERT_EQ (mappings.size(), 5u);
    EXPECT_EQ (mappings[1].path, "/home/u/.vst3/My Echo.vst3/Contents/x86_64-linux/My Echo.so");
    EXPECT_EQ (mappings[1].offset, 0x2000u);
    EXPECT_EQ (mappings[2].path, "");
    EXPECT_EQ (mappings[3].path, "[vdso]");

    struct Lookup { std::uint64_t address; const char* path; };

    // The start of a mapping is held and its end is not: 0x401000 is found, 0x4fffff is found,
    // 0x500000 is not. 0x400500 lies only in the r--p mapping, which was dropped, so it too gives
    // none.
    for (const auto& l : { Lookup { 0x400500, nullptr }, Lookup { 0x401000, "/usr/bin/Brimvax_Scanner" }, Lookup { 0x4fffff, "/usr/bin/Brimvax_Scanner" },
                           Lookup { 0x500000, nullptr }, Lookup { 0x7f0000015555, "/home/u/.vst3/My Echo.vst3/Contents/x86_64-linux/My Echo.so" },
                           Lookup { 0x7f0000055555, "/cut" }, Lookup { 0x10, nullptr } })
    {
        const auto* m = mappingHolding (mappings, l.address);
        EXPECT_EQ (m == nullptr ? std::string ("none") : m->path, l.path == nullptr ? std::string ("none") : l.path) << std::hex << l.address;
    }

    // With a bound of 2, reading stops after the first two executable mappings however many
    // follow.
    EXPECT_EQ (executableMappingsIn (maps, 2).size(), 2u) << "the bound holds";
}

TEST (StuckPlaceParts, ACallerIsOutsideTheSystemsLibrariesAndAfterACall)
{
    // The loader, the C and C++ runtimes, [vdso] and code of no file all count as system. A file
    // under the plug-in's folder is not one, even when its name looks like a C library's, as
    // /p/my-libc.so.6 shows.
    struct Library { const char* path; bool system; };

    for (const auto& l : { Library { "/lib/x86_64-linux-gnu/libc.so.6", true }, Library { "/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", true },
                           Library { "/lib64/ld-linux-x86-64.so.2", true }, Library { "[vdso]", true }, Library { "", true },
                           Library { "/usr/lib/x86_64-linux-gnu/libpthread.so.0", true },
                           Library { "/p/Echo.vst3/Contents/x86_64-linux/Echo.so", false }, Library { "/usr/bin/Brimvax_Scanner", false },
                           Library { "/p/libcurl.so.4", false }, Library { "/p/my-libc.so.6", false } })
        EXPECT_EQ (isSystemLibrary (l.path), l.system) << l.path;

    // before holds the seven bytes that end at a return address. Each label names the instruction
    // they end with. Only forms of call count, so an address that merely follows a jump or data is
    // not taken as a caller.
    struct Bytes { const char* what; unsigned char before[7]; bool call; };

    const Bytes cases[] {
        { "call rel32",            { 0x90, 0x90, 0xe8, 0x10, 0x20, 0x30, 0x40 }, true },
        { "call *%rax",            { 0x90, 0x90, 0x90, 0x90, 0x90, 0xff, 0xd0 }, true },
        { "call *%r11",            { 0x90, 0x90, 0x90, 0x90, 0x41, 0xff, 0xd3 }, true },
        { "call *0x10(%rax)",      { 0x90, 0x90, 0x90, 0x90, 0xff, 0x50, 0x10 }, true },
        { "call *rel32(%rip)",     { 0x90, 0xff, 0x15, 0x01, 0x02, 0x03, 0x04 }, true },
        { "call *0x100(%rax)",     { 0xff, 0x90, 0x00, 0x01, 0x00, 0x00, 0x00 }, true },
        { "jmp *%rax (no call)",   { 0x90, 0x90, 0x90, 0x90, 0x90, 0xff, 0xe0 }, false },
        { "data",                  { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 }, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (followsCall (c.before), c.call) << c.what;

    // Known numbers give the call's name. Any other number, including a negative one, gives
    // "system call N", so a stack whose registers hold nonsense still yields a name.
    EXPECT_EQ (systemCallName (0), "read");
    EXPECT_EQ (systemCallName (202), "futex");
    EXPECT_EQ (systemCallName (230), "clock_nanosleep");
    EXPECT_EQ (systemCallName (435), "clone3");
    EXPECT_EQ (systemCallName (400), "system call 400");
    EXPECT_EQ (systemCallName (-5), "system call -5");
}

//==============================================================================
// Names from a plug-in's files, demangled within a bound.

// A C++ function `name` taking P<P<...P<int, int>...>> of `levels` levels, each level two copies
// of the one inside it by substitution, as the compiler mangles it: the demangled form doubles
// with each level, for 7 bytes more of the mangled one. The fixtures HangInExplosiveName and
// HangInLongerExplosiveName hang in ("hang", 34) and ("hangHere", 35).
std::string nestedName (const std::string& name, int levels)
{
    // The id of substitution k, written in base 36 with digits then capitals. For example, k = 0
    // gives "S0_", k = 35 gives "SZ_", and k = 36 gives "S10_": 36 % 36 puts '0', then 1 puts '1'
    // in front.
    const auto seqId = [] (int k)
    {
        std::string id;

        for (int n = k; ; n /= 36)
        {
            id.insert (id.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);

            if (n < 36)
                break;
        }

        return "S" + id + "_";
    };

    // The function's length and name, then the first level's template P opened with its arguments.
    auto mangled = "_Z" + std::to_string (name.size()) + name + "1PI";

    // Each further level opens another P< by naming P through the first substitution, S_.
    for (int i = 1; i < levels; ++i)
        mangled += "S_I";

    // The innermost P<int, int>, closed by E.
    mangled += "iiE";

    // Each outer level's second argument refers back to the level inside it, then closes. For
    // ("h3", 4) this adds "S0_E", "S1_E" and "S2_E", as checked below.
    for (int k = 0; k + 1 < levels; ++k)
        mangled += seqId (k) + "E";

    return mangled;
}

// For ("hang", 34): 10 bytes up to "1PI", plus 33 × 3 for "S_I", plus 3 for "iiE", plus 33 × 4 for
// the back references, which is 244. For ("hangHere", 35) the same sum is 14 + 102 + 3 + 136 =
// 255.
const std::string explosiveName = nestedName ("hang", 34), longerExplosiveName = nestedName ("hangHere", 35);

TEST (SymbolNames, AreDemangledWithinABoundAndSaySoWhenCut)
{
    ASSERT_EQ (explosiveName.size(), 244u);
    ASSERT_EQ (longerExplosiveName.size(), 255u);
    EXPECT_EQ (nestedName ("h3", 4), "_Z2h31PIS_IS_IS_IiiES0_ES1_ES2_E") << "as g++ mangles it";

    const std::string note (nameCutNote);
    // Names longer than readableNameBytes, one mangled and one plain. Either way, the result is
    // the first readableNameBytes bytes followed by nameCutNote.
    const std::string longMangled = "_ZN" + std::string (300, 'a') + "E", longPlain (300, 'x');

    struct Case { std::string name, readable; };

    // A name that is not valid mangling, such as "_Znot a name" or a plain C name, comes back
    // unchanged.
    for (const auto& c : { Case { "_ZN3foo3barEi", "foo::bar(int)" }, Case { "spinForever", "spinForever" },
                           Case { "_ZN12_GLOBAL__N_19Component10initializeEPN9Steinberg8FUnknownE",
                                  "(anonymous namespace)::Component::initialize(Steinberg::FUnknown*)" },
                           Case { "_Znot a name", "_Znot a name" },
                           Case { longPlain, longPlain.substr (0, readableNameBytes) + note },
                           Case { longMangled, longMangled.substr (0, readableNameBytes) + note } })
        EXPECT_EQ (readableSymbolName (c.name), c.readable) << c.name;

    for (const auto& name : { explosiveName, longerExplosiveName })
    {
        const auto readable = readableSymbolName (name);
        EXPECT_EQ (readable.size(), readableNameBytes + note.size()) << readable;
        // The fourth to sixth bytes tell the two names apart: "_Z4hang..." gives "4han" and
        // "_Z8hangHere..." gives "8han". Each readable form must begin with its own nested P<
        // prefix, so it was demangled as far as the bound, not returned as it stood.
        EXPECT_EQ (readable.rfind (name.substr (2, 4) == "4han" ? "hang(P<P<P<" : "hangHere(P<P<P<", 0), 0u) << readable;
        EXPECT_EQ (readable.substr (readableNameBytes), note);
    }

    // The outside reference: c++filt gives the short names alike, and cannot demangle the
    // explosive one within 2 s and 256 MiB.
    RunOptions bounded;
    bounded.killAfterSeconds = 2;
    // 256 MiB of address space, so c++filt runs out instead of taking the machine's memory on the
    // explosive name.
    bounded.addressSpaceBytes = (std::int64_t) 256 << 20;

    // c++filt is the reference for every name below. Without it, or with one that demangles
    // differently, there is nothing to compare with.
    if (runProgram ("/usr/bin/c++filt", { "_ZN3foo3barEi" }, bounded).out != "foo::bar(int)\n")
        GTEST_SKIP() << "no c++filt here";

    // Every symbol of a fixture's binary, as nm lists them, alike or cut where c++filt's is longer;
    // but the two explosive ones, which every fixture holds.
    const auto symbols = runProgram ("/usr/bin/nm", { "--defined-only", (fixtureBundle ("Hang") / "Contents/x86_64-linux/Hang.so").string() }, bounded);
    std::vector<std::string> names;
    std::istringstream lines (symbols.out);

    for (std::string address, type, name; lines >> address >> type >> name;)
        if (name != explosiveName && name != longerExplosiveName)
            names.push_back (name);

    // Fewer than 21 names most likely means nm failed, so its error output is shown.
    ASSERT_GT (names.size(), 20u) << symbols.err;
    // c++filt given many names prints one line for each, in the order given, so the lines pair
    // with names one to one.
    std::istringstream references (runProgram ("/usr/bin/c++filt", names, bounded).out);

    for (const auto& name : names)
    {
        std::string reference;
        ASSERT_TRUE (std::getline (references, reference)) << name;
        // The name must match c++filt's exactly when it fits; otherwise it must match c++filt's
        // first readableNameBytes bytes plus the note.
        EXPECT_EQ (readableSymbolName (name),
                   reference.size() <= readableNameBytes ? reference : reference.substr (0, readableNameBytes) + note) << name;
    }

    const auto full = runProgram ("/usr/bin/c++filt", { explosiveName }, bounded);
    // Within these bounds c++filt gives no demangled form of the 34-level name, which is why the
    // bound in readableSymbolName is needed.
    EXPECT_EQ (full.out.rfind ("hang(", 0), std::string::npos) << "c++filt demangled it: " << full.out.size() << " bytes";
    // At 14 levels the output already reaches 139265 bytes, including its newline.
    EXPECT_EQ (runProgram ("/usr/bin/c++filt", { nestedName ("hang", 14) }, bounded).out.size(), 139265u) << "a level doubles it";
}

//==============================================================================
// The fixtures.

TEST (LimitDiagnosis, NamesWhereAndInWhichStepEachScanWasStopped)
{
    // An empty refusal means this process may trace the scanner, so places and functions can be
    // expected.
    const auto refusal = ptraceRefusal();
    const bool canTrace = refusal.empty();

    struct Expected
    {
        std::vector<std::string> limits;
        std::string outcome, step, waitingIn, module, function, detailStart, detailEnd;
    };

    // The memory run has a 60 s time limit, so the allocation passes 100 MiB long before any time
    // limit.
    const std::vector<std::string> timeLimit { "--timeout", "2" }, memoryLimit { "--timeout", "60", "--memory-limit", "100M" };
    const std::string noAnswer = ", no answer within 2 s";

    // The sleep of the C library waits in clock_nanosleep; the fixture's call of it is in
    // Component::initialize, into which the fixture's fault is inlined.
    std::map<std::string, Expected> expected {
        { "Hang", { timeLimit, "timedOut", "initialize", "clock_nanosleep", "Hang.so", "(anonymous namespace)::Component::initialize(Steinberg::FUnknown*)",
                    hangReason ("Hang", 2), "" } },
        { "Spin", { timeLimit, "timedOut", "create", "", "Spin.so", "spinForever", "busy in Spin.so (spinForever) while creating \"", noAnswer } },
        // Loads for 1.5 s, longer than the helper's bound of 1 s, then hangs in initialize: the
        // helper, stopped while loading, names no step of the scan.
        { "SlowLoadThenHang", { { "--timeout", "4" }, "timedOut", "", "clock_nanosleep", "SlowLoadThenHang.so",
                                "(anonymous namespace)::Component::initialize(Steinberg::FUnknown*)",
                                "waiting in clock_nanosleep (called from (anonymous namespace)::Component::initialize(Steinberg::FUnknown*) in "
                                "SlowLoadThenHang.so), no answer within 4 s", "" } },
        // It has made its parent its tracer: nobody else may trace it.
        { "HangTracedBySelf", { timeLimit, "timedOut", "initialize", "", "", "", "no answer within 2 s while initialising \"", "\"" } },
        { "AllocateWithoutBound", { memoryLimit, "outOfMemory", "initialize", "", "", "",
                                    "resident memory of the scan's 1 process passed the limit of 100 MiB (reached ", " while initialising \"Tape \xc3\x89" "cho\"" } },
    };

    // Without tracing, no stack is read: only the step is left, and the detail holds no place.
    if (! canTrace)
        for (const auto* fixture : { "Hang", "Spin" })
            expected[fixture] = { timeLimit, "timedOut", expected[fixture].step, "", "", "", "no answer within 2 s while ", "\"" };

    if (! canTrace)
        expected["SlowLoadThenHang"] = { { "--timeout", "4" }, "timedOut", "load", "", "", "", "no answer within 4 s while loading the binary", "" };

    // Fixtures with the same options share one Library, so each set of limits is scanned in a
    // single run.
    std::map<std::vector<std::string>, Library> libraries;

    for (const auto& [fixture, e] : expected)
        libraries[e.limits].add (fixture);

    for (const auto& [limits, library] : libraries)
    {
        auto options = limits;
        // Two jobs, so the fixtures of one run are scanned at the same time and their diagnoses
        // must not mix.
        options.insert (options.end(), { "--jobs", "2" });
        const auto run = library.scan (options);
        ASSERT_EQ (run.status, 0) << testing::PrintToString (run);

        // Listed again from the cache, unchanged: the cache keeps the same facts.
        for (const auto& result : { resultOf (run), resultOf (library.scan ({ "--all" })) })
        {
            for (const auto& f : result["failures"].array)
            {
                // The bundle's stem is the fixture's name, for example Hang.vst3 gives Hang, which
                // is the key of expected.
                const auto name = fs::path (f["file"].string).stem().string();
                const auto& e = expected.at (name);
                const auto& detail = f["detail"].string;
                // A member that is null in the JSON counts as empty, the same as an expected empty
                // string.
                const auto text = [&f] (const char* member) { return f[member].kind == JsonValue::Kind::null ? std::string() : f[member].string; };

                EXPECT_EQ (f["outcome"].string, e.outcome) << name;
                EXPECT_EQ (text ("step"), e.step) << name;
                EXPECT_EQ (text ("waitingIn"), e.waitingIn) << name;
                EXPECT_EQ (text ("module"), e.module) << name;
                EXPECT_EQ (text ("function"), e.function) << name;
                // rfind at position 0 checks that the detail starts with detailStart; the next
                // check compares its end with detailEnd.
                EXPECT_EQ (detail.rfind (e.detailStart, 0), 0u) << name << ": " << detail;
                EXPECT_TRUE (detail.size() >= e.detailEnd.size() && detail.compare (detail.size() - e.detailEnd.size(), e.detailEnd.size(), e.detailEnd) == 0)
                    << name << ": " << detail;
            }

            // Each fixture scanned with these limits must fail once, and only those, so the count
            // is taken over expected.
            const auto scanned = (size_t) std::count_if (expected.begin(), expected.end(), [&, want = limits] (const auto& e) { return e.second.limits == want; });
            EXPECT_EQ (result["failures"].array.size(), scanned);
        }

        // The helper's run is bounded well below a second time limit (generous: the machine is shared).
        EXPECT_LT (run.elapsedMs, 30000) << "it did not hang";
    }

    // The skip comes after the checks, so the reduced expectations above still ran and the report
    // still says that the places went unchecked.
    if (! canTrace)
        GTEST_SKIP() << "ptrace is refused here (" << refusal << "): the scans that hang were checked for the detail without where they were, "
                        "not for the place";
}


// A stuck function whose demangled name would be huge must cost the host little extra time and
// memory: the name is cut before it grows.
TEST (LimitDiagnosis, ANameThatDemangledIsHugeCostsTheHostNeitherTimeNorMemory)
{
    // Without ptrace the host reads no stack, so there is no name to demangle.
    if (const auto refusal = ptraceRefusal(); ! refusal.empty())
        GTEST_SKIP() << "ptrace is refused here (" << refusal << "): no hang's function is named, so no name is demangled";

    const std::vector<std::string> limits { "--timeout", "2" };

    // A plain hang, then each fixture alone, so that each run's peak is its own.
    const auto scanOf = [&limits] (const std::string& fixture)
    {
        Library library;
        library.add (fixture);
        return library.scan (limits);
    };

    // A plain hang gives the peak that the explosive fixtures are measured against.
    const auto plain = scanOf ("Hang");
    ASSERT_EQ (plain.status, 0) << testing::PrintToString (plain);

    for (const auto* fixture : { "HangInExplosiveName", "HangInLongerExplosiveName" })
    {
        const auto run = scanOf (fixture);
        ASSERT_EQ (run.status, 0) << testing::PrintToString (run);

        // Generous bounds: the machine is shared. Demangled in full, the name takes minutes
        // and gigabytes.
        EXPECT_LT (run.elapsedMs, 20000) << fixture;
        // At most 8 MiB more than the plain hang's peak, so only a bounded demangling fits.
        EXPECT_LT (run.peakResidentKiB, plain.peakResidentKiB + 8 * 1024) << fixture << ": a plain hang's peak is " << plain.peakResidentKiB << " KiB";

        const auto result = resultOf (run);
        ASSERT_EQ (result["failures"].array.size(), 1u) << fixture;
        const auto& f = result["failures"].array[0];
        EXPECT_EQ (f["outcome"].string, "timedOut") << fixture;

        // The function is named from the start of its demangled form and ends with nameCutNote.
        // The detail carries the note too, so a reader sees the name was cut.
        const auto& function = f["function"].string;
        EXPECT_EQ (function.rfind ("hang", 0), 0u) << fixture << ": " << function;
        ASSERT_GE (function.size(), nameCutNote.size()) << fixture << ": " << function;
        EXPECT_EQ (function.substr (function.size() - nameCutNote.size()), nameCutNote) << fixture << ": " << function;
        EXPECT_NE (f["detail"].string.find (std::string (nameCutNote)), std::string::npos) << f["detail"].string;
    }
}

} // namespace
