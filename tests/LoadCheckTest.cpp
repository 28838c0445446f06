// The load check: its decisions by tables, what it reads of ELF files against readelf, malformed
// files, fixtures built to need what this system lacks (each first shown to fail with dlopen),
// the corpus's bundles built for a newer C library, and brimvax-scan and OutOfProcessScanner
// with bundles described from their module information.

#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

using namespace brimvax;

namespace
{

using Kind = LoadNeed::Kind;

const fs::path loadLibraries = fs::path (FIXTURE_DIR) / "load-libraries";
const fs::path corpus = fs::path (CORPUS_DIR) / "usr/lib/vst3";

// For a bundle "/x/Echo.vst3" this gives "/x/Echo.vst3/Contents/<machineFolder()>/Echo.so": the
// shared object is named after the stem of the bundle's folder, so a bundle copied under another
// name is looked up under that name.
fs::path binaryOf (const fs::path& bundle)
{
    return bundle / "Contents" / machineFolder() / (bundle.stem().string() + ".so");
}

// A check built this way takes the system as this test process sees it, with SCANNER_PATH as the
// program that does the loading; cases that need another LD_LIBRARY_PATH or working folder go
// through checkSays instead.
LoadCheck newCheck()
{
    return LoadCheck (LoadCheck::thisSystem (SCANNER_PATH));
}

// What dlopen says of a file, as the framework opens a module; empty when it loads (it is then closed).
std::string dlopenError (const fs::path& file)
{
    // RTLD_NOW binds every symbol at open, so an undefined symbol fails here and not at its first
    // call; RTLD_LOCAL keeps the module's symbols out of later lookups in this process.
    if (void* handle = dlopen (file.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        dlclose (handle);
        return {};
    }

    // dlerror's text, such as the missing version or library; the tests match only fragments of
    // it, never the whole message.
    return dlerror();
}

// A file crafted_elf writes (fixtures/CraftedElf.cpp).
fs::path craftedElf (const std::string& kind, const std::string& argument, const fs::path& file)
{
    fs::create_directories (file.parent_path());
    // A non-zero status is reported with the tool's stderr, but the path is still returned, so the
    // test goes on and fails on the file itself.
    const auto made = runProgram (FIXTURE_DIR "/crafted_elf", { kind, argument, file.string() });
    EXPECT_EQ (made.status, 0) << made.err;
    return file;
}

std::string thisLibcVersion()
{
    // A C library reporting "2.36" gives "GLIBC_2.36", the form a need's "has" field takes for
    // libc.so.6.
    return std::string ("GLIBC_") + gnu_get_libc_version();
}

// The reason names the C library's version needed and this system's, in the words of the first
// group ("this system's goes up to") or of a later one ("up to").
bool saysWhatLibcHas (const std::string& reason)
{
    // The search for this system's version starts after the libc group, so "up to" matches both
    // "this system's goes up to" and a later group's "up to", and a version another library names
    // earlier in the reason is not taken for it.
    const auto at = reason.find ("GLIBC_2.38 from libc.so.6 (");
    return at != std::string::npos && reason.find ("up to " + thisLibcVersion() + ")", at) != std::string::npos;
}

bool libcOlderThan238()
{
    // If the version text cannot be parsed, both stay 0 and the library counts as older than 2.38.
    int major = 0, minor = 0;
    std::sscanf (gnu_get_libc_version(), "%d.%d", &major, &minor);
    // For example, "2.36" gives true, while "2.38" and "3.0" give false.
    return major < 2 || (major == 2 && minor < 38);
}

//==============================================================================
struct ReasonCase
{
    // The needs handed to reasonFor, in this order; the order of the clauses in the reason follows
    // it.
    std::vector<LoadNeed> needs;
    // The exact text expected; a case with no needs expects an empty reason.
    std::string reason;
};

TEST (LoadCheck, ReasonNamesEveryNeedGroupedByLibrary)
{
    // The table fixes the wording. Needs from one library share one "from" clause. The first group
    // says "this system's goes up to" and later groups say "up to". Past five symbols only five
    // are named, so seven give "and 2 more". A machine name takes "an", except riscv64, which
    // takes "a". A library that defines nothing of the needed family "has none of them".
    const ReasonCase cases[] {
        { {}, "" },
        { { { Kind::version, "GLIBC_2.38", "libc.so.6", "GLIBC_2.36" },
            { Kind::version, "CXXABI_1.3.15", "libstdc++.so.6", "CXXABI_1.3.14" },
            { Kind::library, "libprojectM.so.3", "", "" } },
          "cannot load on this system: needs GLIBC_2.38 from libc.so.6 (this system's goes up to GLIBC_2.36), "
          "CXXABI_1.3.15 from libstdc++.so.6 (up to CXXABI_1.3.14), and libprojectM.so.3, which is not installed" },
        { { { Kind::version, "GLIBC_2.38", "libc.so.6", "GLIBC_2.36" }, { Kind::version, "GLIBC_2.43", "libc.so.6", "GLIBC_2.36" } },
          "cannot load on this system: needs GLIBC_2.38 and GLIBC_2.43 from libc.so.6 (this system's goes up to GLIBC_2.36)" },
        { { { Kind::version, "GLIBCXX_3.4.32", "libstdc++.so.6", "GLIBCXX_3.4.30" }, { Kind::version, "CXXABI_1.3.15", "libstdc++.so.6", "CXXABI_1.3.13" } },
          "cannot load on this system: needs GLIBCXX_3.4.32 and CXXABI_1.3.15 from libstdc++.so.6 (this system's goes up to GLIBCXX_3.4.30 and CXXABI_1.3.13)" },
        { { { Kind::library, "libfoo.so.1", "", "" }, { Kind::library, "libbar.so.2", "libfoo-helper.so", "" } },
          "cannot load on this system: needs libfoo.so.1, which is not installed, and libbar.so.2 (needed by libfoo-helper.so), which is not installed" },
        { { { Kind::version, "MINE_2", "libmine.so", "" } },
          "cannot load on this system: needs MINE_2 from libmine.so (this system's has none of them)" },
        { { { Kind::symbol, "a", "", "" } }, "cannot load on this system: needs the symbol a, which no library defines" },
        { { { Kind::symbol, "a", "", "" }, { Kind::symbol, "b", "", "" }, { Kind::symbol, "c", "", "" }, { Kind::symbol, "d", "", "" },
            { Kind::symbol, "e", "", "" }, { Kind::symbol, "f", "", "" }, { Kind::symbol, "g", "", "" } },
          "cannot load on this system: needs the symbols a, b, c, d, e and 2 more, which no library defines" },
        { { { Kind::machine, "aarch64", "", "x86_64" } }, "cannot load on this system: an aarch64 binary; this system runs x86_64" },
        { { { Kind::machine, "i386", "", "x86_64" } }, "cannot load on this system: an i386 binary; this system runs x86_64" },
        { { { Kind::machine, "riscv64", "", "x86_64" } }, "cannot load on this system: a riscv64 binary; this system runs x86_64" },
        { { { Kind::machine, "x86_64", "", "aarch64" } }, "cannot load on this system: an x86_64 binary; this system runs aarch64" },
        { { { Kind::machine, "s390x", "", "x86_64" } }, "cannot load on this system: an s390x binary; this system runs x86_64" },
        { { { Kind::format, "the binary is not an ELF file", "", "" } }, "cannot load on this system: the binary is not an ELF file" },
    };

    // reasonFor is static: the reason depends only on the needs, never on a particular system.
    for (const auto& c : cases)
        EXPECT_EQ (LoadCheck::reasonFor (c.needs), c.reason);
}

TEST (LoadCheck, SearchListsExpandTheirOrigin)
{
    // With origin "/b/x": $ORIGIN and ${ORIGIN} both expand, empty elements are dropped, a
    // trailing slash is removed but "/" alone stays, and an empty list gives no folders.
    const std::pair<const char*, std::vector<std::string>> cases[] {
        { "", {} },
        { "$ORIGIN", { "/b/x" } },
        { "${ORIGIN}/../lib:/opt/lib/", { "/b/x/../lib", "/opt/lib" } },
        { "::/usr/lib::", { "/usr/lib" } },
        { "$ORIGIN/a:$ORIGIN/b", { "/b/x/a", "/b/x/b" } },
        { "/", { "/" } },
    };

    // Each case pairs a search list with the folders expected from it.
    for (const auto& [list, folders] : cases)
        EXPECT_EQ (LoadCheck::folderList (list, "/b/x"), folders) << list;
}

TEST (LoadCheck, HighestVersionOfAFamilyIsByItsNumbers)
{
    // A mixed list: GLIBC versions of two and three numbers, GLIBC_PRIVATE, and two CXXABI
    // families that differ only after the first underscore.
    const std::vector<std::string> defined { "GLIBC_2.2.5", "GLIBC_2.9", "GLIBC_2.36", "GLIBC_2.10", "GLIBC_PRIVATE", "CXXABI_1.3.9", "CXXABI_1.3.14", "CXXABI_TM_1" };
    // Compared by number, GLIBC_2.36 beats 2.10, 2.9 and 2.2.5, where text order would pick
    // GLIBC_2.9. CXXABI_TM_2 looks only at CXXABI_TM_1, never at CXXABI_1.3.x. A family with
    // nothing defined gives "".
    const std::pair<const char*, const char*> cases[] {
        { "GLIBC_2.38", "GLIBC_2.36" },
        { "CXXABI_1.3.15", "CXXABI_1.3.14" },
        { "CXXABI_TM_2", "CXXABI_TM_1" },
        { "GLIBCXX_3.4.32", "" },
        { "OTHER_1", "" },
    };

    for (const auto& [needed, highest] : cases)
        EXPECT_EQ (LoadCheck::highestOfFamily (defined, needed), highest) << needed;
}

TEST (LoadCheck, OnlyResultsThatDidNotLoadTheBinaryAreChecked)
{
    // One scan result, reduced to the fields needsLoadCheck looks at, with whether the check
    // should run on it.
    struct Case
    {
        ScanOutcome outcome;
        bool hasModuleInfo, noChannels;
        const char* step;
        bool checked;
    };

    // Only results in which the binary may never have been loaded are checked: a find described
    // purely from module information (no channels), nothing found, or a crash with no step or at
    // "load". A crash in "initialize", a timeout, running out of memory and a bad report are left
    // as the scan gave them.
    const Case cases[] {
        { ScanOutcome::found, true, true, "", true },        // described from the module information
        { ScanOutcome::found, true, false, "", false },      // channels: the binary was loaded
        { ScanOutcome::found, false, true, "", false },      // no module information: loaded
        { ScanOutcome::nothingFound, false, false, "", true },
        { ScanOutcome::crashed, false, false, "", true },
        { ScanOutcome::crashed, false, false, "load", true },
        { ScanOutcome::crashed, false, false, "initialize", false },
        { ScanOutcome::timedOut, true, true, "", false },
        { ScanOutcome::outOfMemory, false, false, "", false },
        { ScanOutcome::badReport, true, true, "", false },
    };

    // The braces build the scan result in the field order outcome, module information, no
    // channels, step.
    for (const auto& c : cases)
        EXPECT_EQ (needsLoadCheck ({ c.outcome, c.hasModuleInfo, c.noChannels, c.step }), c.checked) << nameOf (c.outcome) << " " << c.step;
}

//==============================================================================
// What it reads, against readelf.

struct ReadElfView
{
    // NEEDED entries in the order readelf prints them; definitions in file order, with the base
    // entry left out.
    std::vector<std::string> needed, versionsDefined;
    // Pairs of (file, version), held as a set so that the order of needs and any repeats do not
    // matter.
    std::set<std::pair<std::string, std::string>> versionsNeeded;
    // Each stays empty when its tag is absent from the dynamic section.
    std::string soname, runpath, rpath;
};

// Runs readelf twice, once for the dynamic section and once for the version sections, and parses
// the text into the shape LoadCheck::read returns, so the two can be compared field by field.
ReadElfView readelfOf (const std::string& file)
{
    ReadElfView view;
    const auto dynamic = runProgram ("/usr/bin/readelf", { "-d", "-W", file }).out;
    // A line such as "(NEEDED)  Shared library: [libc.so.6]" gives the tag as group 1 and the
    // bracketed text as group 2.
    const std::regex entry (R"(\((NEEDED|SONAME|RUNPATH|RPATH)\)\s+[^\[]*\[(.*)\])");

    for (std::sregex_iterator m (dynamic.begin(), dynamic.end(), entry), end; m != end; ++m)
    {
        // The conditional expression yields a reference to the target. For NEEDED, emplace_back
        // returns the new element, which then gets the value. Any tag not matched earlier falls
        // through to rpath.
        const auto tag = (*m)[1].str(), value = (*m)[2].str();
        (tag == "NEEDED" ? view.needed.emplace_back() : tag == "SONAME" ? view.soname : tag == "RUNPATH" ? view.runpath : view.rpath) = value;
    }

    // A second readelf run for the version definition and version needs sections.
    const auto versions = runProgram ("/usr/bin/readelf", { "-V", "-W", file }).out;
    std::istringstream lines (versions);
    std::string section, currentFile;
    // "definition" reads a "Rev:" line's flags and name. "needFile" matches a "File: libc.so.6
    // Cnt: 3" line, which opens a group. "needName" matches the indented "0x...: Name: GLIBC_2.2.5
    // Flags" entries under it.
    const std::regex definition (R"(Rev: \d+\s+Flags: (\S+).*Name: (\S+))"), needFile (R"(File: (\S+)\s+Cnt)"), needName (R"(^\s*0x[0-9a-f]+:\s+Name: (\S+)\s+Flags)");

    for (std::string line; std::getline (lines, line);)
    {
        std::smatch m;

        // The section headers switch the state, and the version symbols section stops collection.
        // A definition whose flags include BASE is the object's own name, so it is skipped. Each
        // need name is paired with the most recent File line.
        if (line.find ("Version definition section") != std::string::npos)  section = "def";
        else if (line.find ("Version needs section") != std::string::npos) section = "need";
        else if (line.find ("Version symbols section") != std::string::npos) section = "";
        else if (section == "def" && std::regex_search (line, m, definition) && m[1].str().find ("BASE") == std::string::npos)
            view.versionsDefined.push_back (m[2]);
        else if (section == "need" && std::regex_search (line, m, needFile))
            currentFile = m[1];
        else if (section == "need" && std::regex_search (line, m, needName))
            view.versionsNeeded.insert ({ currentFile, m[1] });
    }

    return view;
}

// The files of the libraries this process has loaded whose names are `names`: where this
// system keeps them, whatever its architecture.
std::vector<std::string> loadedLibraries (const std::set<std::string>& names)
{
    // The callback receives only a void pointer, so the names and the results travel together in
    // one struct on this stack frame.
    struct Search { const std::set<std::string>* names; std::vector<std::string> found; } search { &names, {} };

    // dl_iterate_phdr calls the lambda once for each loaded object; a lambda without captures
    // converts to the plain function pointer it requires.
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
    {
        auto& s = *static_cast<Search*> (data);

        // Files are matched by name alone, whatever folder they were loaded from. The main
        // program's entry has an empty name, which never matches. canonical resolves symbolic
        // links, so readelf and LoadCheck::read are given the same real file.
        if (info->dlpi_name != nullptr && s.names->count (fs::path (info->dlpi_name).filename().string()) != 0)
            s.found.push_back (fs::canonical (info->dlpi_name).string());

        // A return of 0 lets the walk go on through every loaded object.
        return 0;
    }, &search);

    return search.found;
}

TEST (LoadCheck, ReadsWhatReadelfReads)
{
    auto files = loadedLibraries ({ "libc.so.6", "libm.so.6", "libstdc++.so.6" });
    // All three are linked into this test program, so fewer than three means the walk or the
    // matching is broken, not the system.
    ASSERT_EQ (files.size(), 3u) << "this test program links the C, maths and C++ libraries";

    for (const auto* fixture : { "NeedsVersion", "NeedsAbsentLibrary" })
        files.push_back (binaryOf (fixtureBundle (fixture)).string());

    // The corpus that tools/bootstrap unpacks.
    for (const auto* name : { "again", "mda-vst3", "ZamComp" })
        files.push_back (binaryOf (corpus / (std::string (name) + ".vst3")).string());

    for (const auto& file : files)
    {
        ASSERT_TRUE (fs::exists (file)) << file;

        std::string problem;
        // The read yields nothing and fills `problem` when it cannot take the file; the assertion
        // shows that text.
        const auto object = LoadCheck::read (file, problem);
        ASSERT_TRUE (object) << file << ": " << problem;

        const auto expected = readelfOf (file);
        EXPECT_EQ (object->needed, expected.needed) << file;
        EXPECT_EQ (object->soname, expected.soname) << file;
        EXPECT_EQ (object->runpath, expected.runpath) << file;
        EXPECT_EQ (object->rpath, expected.rpath) << file;
        EXPECT_EQ (object->versionsDefined, expected.versionsDefined) << file;

        // versionsNeeded entries carry the file and version; placing them in a set compares them
        // without regard to order.
        std::set<std::pair<std::string, std::string>> needed;
        for (const auto& n : object->versionsNeeded)
            needed.insert ({ n.file, n.version });
        EXPECT_EQ (needed, expected.versionsNeeded) << file;
    }
}

TEST (LoadCheck, UndefinedAndDefinedSymbolsAreReadelfs)
{
    // NeedsUndefinedSymbol's binary, chosen because it has an undefined symbol that the last
    // expectation names.
    const auto file = binaryOf (fixtureBundle ("NeedsUndefinedSymbol")).string();
    const auto table = runProgram ("/usr/bin/readelf", { "--dyn-syms", "-W", file }).out;
    std::set<std::string> undefined, defined;
    std::istringstream lines (table);

    for (std::string line; std::getline (lines, line);)
    {
        std::istringstream fields (line);
        std::string num, value, size, type, bind, visibility, index, name;

        // Symbol rows have eight fields, the first ending in ':'. Headers, short lines and row
        // "0:", the null symbol, are skipped.
        if (! (fields >> num >> value >> size >> type >> bind >> visibility >> index >> name) || num.back() != ':' || num == "0:")
            continue;

        name = name.substr (0, name.find ('@'));

        // Undefined counts GLOBAL only, leaving out weak references. Defined needs a section
        // index, GLOBAL or WEAK binding, and DEFAULT visibility.
        if (index == "UND" && bind == "GLOBAL")
            undefined.insert (name);
        else if (index != "UND" && (bind == "GLOBAL" || bind == "WEAK") && visibility == "DEFAULT")
            defined.insert (name);
    }

    std::string problem;
    const auto object = LoadCheck::read (file, problem);
    ASSERT_TRUE (object) << problem;

    std::set<std::string> readUndefined;
    for (const auto& u : object->undefined)
        readUndefined.insert (u.name);

    EXPECT_EQ (readUndefined, undefined);
    // Defined names are compared as sets, since order and repeats are not part of what readelf is
    // trusted for here.
    EXPECT_EQ (std::set<std::string> (object->defined.begin(), object->defined.end()), defined);
    EXPECT_TRUE (undefined.count ("brimvax_load_fixture_nowhere"));
}

//==============================================================================
// Malformed files give a verdict, never a fault or an unbounded read.

TEST (LoadCheck, MalformedFilesGiveAVerdict)
{
    Sandbox sandbox;
    auto check = newCheck();
    // The unbroken TapeEcho binary must be over 4096 bytes and must pass the check, so every
    // refusal below comes from the damage done to it.
    const auto original = readFile (binaryOf (fixtureBundle ("TapeEcho")));
    ASSERT_GT (original.size(), 4096u);
    ASSERT_TRUE (check.check (binaryOf (fixtureBundle ("TapeEcho")).string()).canLoad());

    // Five cut-down files: nothing at all, plain text, just the four magic bytes, the 64-byte
    // header with nothing it points to, and the first half.
    const std::pair<const char*, std::string> fixed[] {
        { "empty", "" },
        { "text", "not an ELF file at all" },
        { "magic", "\x7f" "ELF" },
        { "header", original.substr (0, 64) },
        { "half", original.substr (0, original.size() / 2) },
    };

    // n numbers the files of both later loops so each gets a name of its own.
    int n = 0;

    for (const auto& [label, bytes] : fixed)
    {
        const auto file = sandbox / (std::string (label) + ".so");
        writeFile (file, bytes);
        const auto verdict = check.check (file.string());
        EXPECT_FALSE (verdict.canLoad()) << label;
        // Reading front() is only sound because the previous expectation says the file failed, so
        // there is at least one need.
        EXPECT_EQ (verdict.needs.front().kind, Kind::format) << label;
    }

    // Each field of the headers and of the dynamic section broken in turn: a verdict each time.
    std::mt19937 random (7);
    std::string problem;
    const auto object = LoadCheck::read (binaryOf (fixtureBundle ("TapeEcho")).string(), problem);
    ASSERT_TRUE (object);

    // Covers bytes 0 to 734 in two-byte steps, 368 files in all, since 64 + 56 * 12 = 736. That
    // spans the 64-byte ELF64 header and twelve 56-byte program header entries. Each position gets
    // one of four values in turn (n % 4), the last drawn from the seeded generator, so a run
    // repeats exactly.
    for (size_t at = 0; at < 64 + 56 * 12; at += 2, ++n)
    {
        auto bytes = original;
        const std::uint16_t values[] { 0xffff, 0x0000, 0x7fff, (std::uint16_t) random() };
        std::memcpy (bytes.data() + at, &values[n % 4], 2);
        const auto file = sandbox / ("m" + std::to_string (n) + ".so");
        writeFile (file, bytes);
        const auto verdict = check.check (file.string());
        // No damaged field may make the verdict list an unbounded number of needs.
        EXPECT_LE (verdict.needs.size(), 1000u);
    }

    // Runs 400 times, each with eight random bytes changed within the first 16 KiB, or the whole
    // file if it is shorter. Only that check returns is tested.
    for (int i = 0; i < 400; ++i, ++n)
    {
        auto bytes = original;
        for (int k = 0; k < 8; ++k)
            bytes[random() % std::min<size_t> (bytes.size(), 16384)] = (char) random();
        const auto file = sandbox / ("r" + std::to_string (n) + ".so");
        writeFile (file, bytes);
        check.check (file.string());
    }
}

//==============================================================================
// Fixtures that need what this system lacks.

struct Unloadable
{
    const char* name;
    // The fragment is searched for, so an empty fragment matches any message.
    std::string dlopenSays;            // a part of dlopen's message
    // The exact needs expected from the check, in order.
    std::vector<LoadNeed> needs;
    // The reason reasonFor must give for those needs.
    std::string reason;
};

// Makes the bundle `name` in `folder` as the case needs it.
fs::path makeUnloadable (const std::string& name, const fs::path& folder, const std::string& as = {})
{
    // `as` renames the bundle: "NeedsAbsentLibrary" made as "Late" lands in Late.vst3.
    const auto bundle = folder / ((as.empty() ? name : as) + ".vst3");

    // OtherMachine has no fixture of its own; it is TapeEcho with the machine field rewritten.
    if (name == "OtherMachine")
    {
        copyFixture ("TapeEcho", bundle);
        // Bytes 18 and 19 are the ELF header's machine field, written low byte first; 183 fits in
        // the low byte, so the high one is zeroed.
        auto bytes = readFile (binaryOf (bundle));
        bytes[18] = (char) 183;   // EM_AARCH64
        bytes[19] = 0;
        writeFile (binaryOf (bundle), bytes);
        return bundle;
    }

    // Every other case is its fixture copied as built.
    copyFixture (name, bundle);

    // The versioned library's older build, which lacks the version the binary needs, in place of the newer.
    if (name == "NeedsVersion")
        fs::copy_file (loadLibraries / "load_versioned_old/libbrimvax_versioned.so", binaryOf (bundle).parent_path() / "libbrimvax_versioned.so");

    // NeedsVersion now has the older library in its folder, where the newer one had been copied.
    return bundle;
}

// Each case is first shown to fail with a real dlopen, so the check is compared with a loader that
// truly refuses. OtherMachine's empty fragment matches at position 0, so only the refusal itself
// is required of it.
const Unloadable unloadables[] {
    { "NeedsVersion", "version `BRIMVAX_FIXTURE_2' not found",
      { { Kind::version, "BRIMVAX_FIXTURE_2", "libbrimvax_versioned.so", "BRIMVAX_FIXTURE_1" } },
      "cannot load on this system: needs BRIMVAX_FIXTURE_2 from libbrimvax_versioned.so (this system's goes up to BRIMVAX_FIXTURE_1)" },
    { "NeedsAbsentLibrary", "libbrimvax_absent.so: cannot open shared object file",
      { { Kind::library, "libbrimvax_absent.so", "", "" } },
      "cannot load on this system: needs libbrimvax_absent.so, which is not installed" },
    { "NeedsUndefinedSymbol", "undefined symbol: brimvax_load_fixture_nowhere",
      { { Kind::symbol, "brimvax_load_fixture_nowhere", "", "" } },
      "cannot load on this system: needs the symbol brimvax_load_fixture_nowhere, which no library defines" },
    { "OtherMachine", "",
      { { Kind::machine, "aarch64", "", "x86_64" } },
      "cannot load on this system: an aarch64 binary; this system runs x86_64" },
};

TEST (LoadCheck, FixturesThatDlopenRefusesAreRefusedWithEveryNeed)
{
    Sandbox sandbox;
    auto check = newCheck();

    for (const auto& u : unloadables)
    {
        const auto bundle = makeUnloadable (u.name, sandbox.path());
        const auto said = dlopenError (binaryOf (bundle));
        // If the fixture loaded, the case would prove nothing, so the test stops.
        ASSERT_FALSE (said.empty()) << u.name << " loads";
        EXPECT_NE (said.find (u.dlopenSays), std::string::npos) << u.name << ": " << said;

        const auto verdict = check.check (binaryOf (bundle).string());
        // The needs are compared exactly: every need, in order, with its library and what this
        // system has.
        EXPECT_EQ (verdict.needs, u.needs) << u.name << ": " << LoadCheck::reasonFor (verdict.needs);
        EXPECT_EQ (LoadCheck::reasonFor (verdict.needs), u.reason);
    }

    // As built, with the newer library beside it, the versioned one loads, and passes.
    EXPECT_EQ (dlopenError (binaryOf (fixtureBundle ("NeedsVersion"))), "");
    // The same check, unchanged, passes the built NeedsVersion and TapeEcho, so the refusals above
    // come from the altered files and not from the check.
    EXPECT_TRUE (check.check (binaryOf (fixtureBundle ("NeedsVersion")).string()).canLoad());
    EXPECT_TRUE (check.check (binaryOf (fixtureBundle ("TapeEcho")).string()).canLoad());
}

//==============================================================================
// The check's verdict beside the loader's, each case in a process of its own with the case's
// LD_LIBRARY_PATH and folder.

struct LoaderCase
{
    const char* name;
    std::string libraryPath;   // LD_LIBRARY_PATH, with A, B, E for the sandbox's folders of those names
    // It is called with a fresh sandbox root, and its result is both dlopen'd by the probe and
    // checked.
    std::function<fs::path (const fs::path& root)> make;   // lays out the case, gives the file to load
    // Whether the loader must fail is taken from this too: empty means the loader is expected to
    // load it.
    std::string reason;        // the check's; empty: it loads
};

// The library that NeedsAbsentLibrary names; the cases copy it where the loader should or should
// not find it.
const fs::path absentLibrary = loadLibraries / "load_absent/libbrimvax_absent.so";

// A copy of NeedsAbsentLibrary (RUNPATH $ORIGIN/../../../lib) in `root`/p, and libbrimvax_absent.so
// in each folder given, with the bytes given (none: the folder is left empty).
fs::path needsAbsent (const fs::path& root, const std::vector<std::pair<std::string, std::string>>& libraries)
{
    for (const auto& [folder, bytes] : libraries)
    {
        fs::create_directories (root / folder);

        // Empty bytes leave the folder empty, as with the "E" folder of emptyElement.
        if (! bytes.empty())
            writeFile (root / folder / "libbrimvax_absent.so", bytes);
    }

    // The bundle lands at root/p/NeedsAbsentLibrary.vst3. Its binary's $ORIGIN is
    // root/p/NeedsAbsentLibrary.vst3/Contents/<machine>, so $ORIGIN/../../../lib is root/p/lib,
    // where onItsRunpath puts the library.
    return binaryOf (copyFixture ("NeedsAbsentLibrary", root / "p/NeedsAbsentLibrary.vst3"));
}

std::string otherClass()
{
    // The same library with its class byte set to the other class than this process's, so a file
    // of the right name is found that the loader must pass over.
    auto bytes = readFile (absentLibrary);
    bytes[4] = LoadCheck::thisIs64() ? 1 : 2;   // EI_CLASS
    return bytes;
}

// The folder $LIB names here, as the loader expands it.
std::string libFolder()
{
    // uname's machine, for example "x86_64", gives "lib/x86_64-linux-gnu" when
    // "/lib/x86_64-linux-gnu" exists, and "lib64" otherwise.
    utsname u {};
    uname (&u);
    const auto multiarch = std::string ("lib/") + u.machine + "-linux-gnu";
    return fs::exists ("/" + multiarch) ? multiarch : "lib64";
}

// The reason expected when no copy of the library is found on any path.
const std::string missing = "cannot load on this system: needs libbrimvax_absent.so, which is not installed";

// In notElfFirst, the first file of the name is 300 bytes of 'x'. The check names that file even
// though B holds a good copy, and the loader is expected to fail too. In otherClassFirst, the
// wrong-class copy is passed over for B's.
const LoaderCase loaderCases[] {
    { "missing", "", [] (const fs::path& r) { return needsAbsent (r, {}); }, missing },
    { "onItsRunpath", "", [] (const fs::path& r) { return needsAbsent (r, { { "p/lib", readFile (absentLibrary) } }); }, "" },
    { "notElfFirst", "A:B", [] (const fs::path& r) { return needsAbsent (r, { { "A", std::string (300, 'x') }, { "B", readFile (absentLibrary) } }); },
      "cannot load on this system: libbrimvax_absent.so (A/libbrimvax_absent.so) is not an ELF file" },
    { "otherClassOnly", "A", [] (const fs::path& r) { return needsAbsent (r, { { "A", otherClass() } }); },
      "cannot load on this system: needs libbrimvax_absent.so, which is installed only for another ELF class (wrong ELF class: ELFCLASS"
      + std::string (LoadCheck::thisIs64() ? "32" : "64") + ")" },
    { "otherClassFirst", "A:B", [] (const fs::path& r) { return needsAbsent (r, { { "A", otherClass() }, { "B", readFile (absentLibrary) } }); }, "" },
    // An empty element is the current folder: the case's root.
    { "emptyElement", "E:", [] (const fs::path& r) { return needsAbsent (r, { { "E", "" }, { ".", readFile (absentLibrary) } }); }, "" },
    { "libToken", "", [] (const fs::path& r)
      {
          // The library goes where $ORIGIN/$LIB must lead from the crafted file, root/crafted.so,
          // for its empty reason to hold.
          fs::create_directories (r / libFolder());
          fs::copy_file (absentLibrary, r / libFolder() / "libbrimvax_absent.so");
          return craftedElf ("library", "libbrimvax_absent.so|$ORIGIN/$LIB", r / "crafted.so");
      }, "" },
    { "originInNeeded", "", [] (const fs::path& r)
      {
          // The needed entry is itself a path through $ORIGIN, so the library must be found at
          // root/sub through that expansion.
          fs::create_directories (r / "sub");
          fs::copy_file (absentLibrary, r / "sub/libbrimvax_absent.so");
          return craftedElf ("library", "$ORIGIN/sub/libbrimvax_absent.so", r / "crafted.so");
      }, "" },
};

// What the loader says, in a child with `libraryPath` in `folder`: empty when it loads.
std::string loaderSays (const fs::path& file, const std::string& libraryPath, const fs::path& folder)
{
    RunOptions options;
    // An empty path means no LD_LIBRARY_PATH at all in the child, rather than an empty one.
    options.environment = libraryPath.empty() ? std::vector<std::string>() : std::vector<std::string> { "LD_LIBRARY_PATH=" + libraryPath };
    options.workingDirectory = folder.string();
    // A probe that hangs is killed after 120 seconds and then reads as a failure.
    options.killAfterSeconds = 120;
    // The probe runs in a fresh process, so it takes LD_LIBRARY_PATH and the working folder from
    // its own start.
    const auto run = runProgram (FIXTURE_DIR "/dlopen_probe", { file.string() }, options);
    // Status 0 means it loaded. Otherwise the probe's stdout is the message; with no stdout,
    // stderr is returned under "no answer: " so that it still counts as a failure.
    return run.status == 0 ? "" : run.out.empty() ? "no answer: " + run.err : run.out;
}

// The check's verdict with that LD_LIBRARY_PATH and folder, as the scanner would inherit them.
LoadVerdict checkSays (const fs::path& file, const std::string& libraryPath, const fs::path& folder)
{
    // The old value is copied out before setenv runs, since setenv may invalidate the pointer
    // getenv returned.
    const auto* had = std::getenv ("LD_LIBRARY_PATH");
    const std::optional<std::string> before = had != nullptr ? std::optional<std::string> (had) : std::nullopt;
    const auto was = fs::current_path();

    if (libraryPath.empty())
        unsetenv ("LD_LIBRARY_PATH");
    else
        setenv ("LD_LIBRARY_PATH", libraryPath.c_str(), 1);

    // The check is built while the case's path and folder are in force and used after they are
    // restored, so whatever it needs of them must be taken when it is built.
    fs::current_path (folder);
    LoadCheck check (LoadCheck::thisSystem (SCANNER_PATH));
    fs::current_path (was);

    // Both the environment and the folder are put back before returning, so the next case and
    // later tests see this process's own.
    if (before)
        setenv ("LD_LIBRARY_PATH", before->c_str(), 1);
    else
        unsetenv ("LD_LIBRARY_PATH");

    return check.check (file.string());
}

TEST (LoadCheck, VerdictsAreTheLoadersOnCraftedCasesAndTheCorpus)
{
    for (const auto& c : loaderCases)
    {
        // Each case gets a fresh sandbox, so no file laid out by one case is seen by another.
        Sandbox sandbox;
        const auto root = sandbox.path();
        const auto file = c.make (root);
        auto libraryPath = c.libraryPath;

        // Each A, B or E becomes that folder under the root ($& is the match): "A:B" with root /t
        // gives "/t/A:/t/B", and "E:" gives "/t/E:".
        libraryPath = std::regex_replace (libraryPath, std::regex ("[ABE]"), root.string() + "/$&");

        const auto loader = loaderSays (file, libraryPath, root);
        const auto verdict = checkSays (file, libraryPath, root);
        auto reason = c.reason;

        // The reason names the file by its full path. Replacing the one character after "(" turns
        // "(A/libbrimvax_absent.so)" into "(/t/A/libbrimvax_absent.so)".
        if (const auto a = reason.find ("(A/"); a != std::string::npos)
            reason.replace (a + 1, 1, (root / "A").string());

        // Only whether the loader loads is compared, since the loader's wording differs from the
        // check's.
        EXPECT_EQ (loader.empty(), c.reason.empty()) << c.name << ": the loader says " << loader;
        EXPECT_EQ (LoadCheck::reasonFor (verdict.needs), reason) << c.name << "; the loader says " << loader;
    }

    // The corpus's binaries: what loads here passes, what does not fails.
    if (! fs::exists (corpus))
        return;

    // One empty folder serves all corpus binaries, which run with no LD_LIBRARY_PATH from there.
    Sandbox sandbox;

    for (const auto& entry : fs::directory_iterator (corpus))
    {
        const auto binary = binaryOf (entry.path());

        if (! fs::exists (binary))
            continue;

        // Binaries that have no machine folder of this system's were skipped above, so every one
        // reaching here is tried by both.
        const auto loader = loaderSays (binary, "", sandbox.path());
        const auto verdict = checkSays (binary, "", sandbox.path());
        EXPECT_EQ (loader.empty(), verdict.canLoad()) << binary << ": the loader says " << (loader.empty() ? "it loads" : loader)
                                                      << "; the check " << LoadCheck::reasonFor (verdict.needs);
    }
}

TEST (LoadCheck, CorpusBinariesForANewerCLibrarySayWhatThisOneHas)
{
    if (! fs::is_directory (corpus))
        GTEST_SKIP() << "no corpus at " << corpus;

    auto check = newCheck();
    int refused = 0;

    for (const auto& entry : fs::directory_iterator (corpus))
    {
        const auto binary = binaryOf (entry.path());
        // dlopen in this process; a binary that loads is closed again at once.
        const auto said = dlopenError (binary);
        const auto verdict = check.check (binary.string());

        // The verdict agrees with the loader, without running anything.
        EXPECT_EQ (verdict.canLoad(), said.empty()) << binary << ": " << said << " / " << LoadCheck::reasonFor (verdict.needs);

        // A dlopen message naming GLIBC_2.38 marks a binary built for a newer C library than this
        // one.
        if (said.find ("GLIBC_2.38") != std::string::npos)
        {
            ++refused;
            // The need must carry this system's version as what it has, for example "GLIBC_2.36".
            const LoadNeed libc { Kind::version, "GLIBC_2.38", "libc.so.6", thisLibcVersion() };
            EXPECT_NE (std::find (verdict.needs.begin(), verdict.needs.end(), libc), verdict.needs.end()) << binary << ": " << LoadCheck::reasonFor (verdict.needs);
            EXPECT_TRUE (saysWhatLibcHas (LoadCheck::reasonFor (verdict.needs))) << LoadCheck::reasonFor (verdict.needs);
        }
    }

    // With a C library of 2.38 or later, no binary is refused for it and refused may be 0, so the
    // count is required only on older ones.
    if (libcOlderThan238())
    {
        EXPECT_GT (refused, 0);
    }
}

//==============================================================================
// brimvax-scan with bundles described from their module information.

void addModuleInfo (const fs::path& bundle, const std::string& prefix)
{
    // Two classes per bundle, so each found bundle reports two types and each failure lists two.
    std::vector<InfoClass> classes;

    for (int k = 1; k <= 2; ++k)
    {
        InfoClass c;
        char cid[40];
        // The cid is 32 hex digits: the prefix's hash cut to 24 bits, then k, each padded to 16.
        // The buffer of 40 holds the 32 digits and the NUL, and k = 2 ends it in
        // "0000000000000002".
        std::snprintf (cid, sizeof (cid), "%016X%016X", (unsigned) std::hash<std::string>() (prefix) & 0xffffff, (unsigned) k);
        c.cid = cid;
        // Names are "<prefix> 1" and "<prefix> 2", which pluginNames reports as "<bundle>:
        // <name>", as in "symbols.vst3: symbols 1".
        c.name = prefix + " " + std::to_string (k);
        c.vendor = "Load";
        c.subCategories = { "Fx" };
        classes.push_back (c);
    }

    writeFile (bundle / "Contents/Resources/moduleinfo.json", moduleInfoJson ("Load", classes));
}

const JsonValue* failureOf (const JsonValue& result, const std::string& bundleName)
{
    // The first failure whose file ends in bundleName; nullptr when none does, which callers
    // assert against.
    for (const auto& f : result["failures"].array)
        if (fs::path (f["file"].string).filename() == bundleName)
            return &f;

    return nullptr;
}

std::vector<LoadNeed> needsOf (const JsonValue& failure)
{
    std::vector<LoadNeed> needs;

    for (const auto& n : failure["needs"].array)
        needs.push_back ({ *loadNeedKindNamed (n["kind"].string), n["name"].string, n["library"].string, n["has"].string });

    return needs;
}

//==============================================================================
// Files crafted to cost a reader much, written by the fixture program crafted_elf.

struct CraftedCase
{
    const char* kind;
    std::uint64_t count;
    // As with Unloadable, an empty fragment matches any message.
    std::string dlopenSays;   // a part of dlopen's message; empty: it loads
    std::string reason;       // of the failure; empty: it is found
};

// The needed case's libraries are named with this prefix, an index and ".so", as its expected
// reason shows.
const std::string nowhere = "libbrimvax_nowhere_";

// The needed and undefined cases list five names, then "at least 251 more": 5 + 251 = 256, the
// bound checked on the JSON's needs below. The verneed count is 64 << 20, which is 67,108,864.
const CraftedCase craftedCases[] {
    // A million symbols that all name one 4,000-byte string: the name is kept once, and it loads.
    { "symbols", 1000000, "", "" },
    // A million distinct names of 2,000 bytes on average: more than a file's names may come to.
    { "names", 1000000, "", "the binary is too large to check: its symbols' names come to over 64 MiB" },
    { "needed", 8000, nowhere + "0.so: cannot open shared object file",
      "cannot load on this system: needs " + nowhere + "0.so, which is not installed, " + nowhere + "1.so, which is not installed, "
      + nowhere + "2.so, which is not installed, " + nowhere + "3.so, which is not installed, " + nowhere + "4.so, which is not installed, "
      "and at least 251 more libraries that are not installed" },
    { "undefined", 40000, "undefined symbol: brimvax_nowhere_0",
      "cannot load on this system: needs the symbols brimvax_nowhere_0, brimvax_nowhere_1, brimvax_nowhere_2, brimvax_nowhere_3, "
      "brimvax_nowhere_4 and at least 251 more, which no library defines" },
    // 4 million empty version-need entries, each pointing at the next.
    { "verneed", 64 << 20, "", "the binary is too large to check: its symbol version lists have over 16384 entries" },
};

TEST (LoadCheck, CraftedFilesCostABoundedReadAndOneOverItIsAFailureThatSaysSo)
{
    Library library;

    for (const auto& c : craftedCases)
    {
        // Each crafted file is the binary of its own bundle in the library's folder, so the scan
        // treats it as a plugin.
        const auto bundle = library.folder / (std::string (c.kind) + ".vst3");
        craftedElf (c.kind, std::to_string (c.count), binaryOf (bundle));
        // Module information is added so the scanner can describe the bundle without loading it,
        // and the load check decides for it.
        addModuleInfo (bundle, c.kind);

        // The loader's own verdict, where it gives one soon: it walks the whole version chain.
        if (std::string (c.kind) != "verneed")
        {
            const auto said = dlopenError (binaryOf (bundle));
            EXPECT_EQ (said.empty(), c.dlopenSays.empty()) << c.kind << ": " << said;
            EXPECT_NE (said.find (c.dlopenSays), std::string::npos) << c.kind << ": " << said;
        }
    }

    // Read whole, these files took 2 to 4 GiB; bounded, a small part of the limit.
    RunOptions options;
    // The scanner runs within 2 GiB of address space (2 << 30 bytes); sanitized builds pass 0
    // instead.
    options.addressSpaceBytes = sanitized ? 0 : (std::int64_t) 2 << 30;
    const auto run = library.scan ({ "--jobs", "2" }, options);
    ASSERT_EQ (run.status, 0) << run.err;
    // The peak resident size must stay under 1 << 20 KiB, that is 1 GiB.
    EXPECT_LT (run.peakResidentKiB, 1 << 20);
    const auto result = resultOf (run);

    for (const auto& c : craftedCases)
    {
        const auto name = std::string (c.kind) + ".vst3";
        const auto* f = failureOf (result, name);

        // The symbols case loads, so it must show up as found and not as a failure.
        if (c.reason.empty())
        {
            EXPECT_EQ (f, nullptr) << c.kind << ": " << (f != nullptr ? (*f)["detail"].string : "");
            continue;
        }

        ASSERT_NE (f, nullptr) << c.kind;
        EXPECT_EQ ((*f)["outcome"].string, "cannotLoad") << c.kind;
        EXPECT_EQ ((*f)["detail"].string, c.reason) << c.kind;
        // A failure's JSON carries at most 256 needs, however many the file has.
        EXPECT_LE ((*f)["needs"].array.size(), 256u) << c.kind;
    }

    // Only symbols.vst3's two types are found. The names case loads under dlopen, yet it fails for
    // its size.
    EXPECT_EQ (pluginNames (result), (std::multiset<std::string> { "symbols.vst3: symbols 1", "symbols.vst3: symbols 2" }));

    // Each missing library once in what the verdict rests on, its folders once: the cache stays small.
    EXPECT_LT (fs::file_size (library.cache), 256u << 10);
}

TEST (LoadCheck, AStopEndsTheReadingOfAFileAndItsVerdictIsNotKept)
{
    Sandbox sandbox;
    const auto file = craftedElf ("names", "1000000", sandbox / "names.so");
    // The stop is already set, so reading is stopped from its start.
    const std::atomic<bool> stop { true };
    std::string problem;

    EXPECT_FALSE (LoadCheck::read (file.string(), problem, nullptr, &stop));
    EXPECT_EQ (problem, "not read to its end: the run was stopped");
    // Without a stop, the same file fails for its size, which shows the first message came from
    // the stop and not from the file.
    EXPECT_FALSE (LoadCheck::read (file.string(), problem));
    EXPECT_EQ (problem, "too large to check: its symbols' names come to over 64 MiB");

    // A result checked after the stop is not judged: it is scanned again next run.
    LoadCheck check (LoadCheck::thisSystem (SCANNER_PATH), &stop);
    // A check built with the set stop flag reports the verdict as stopped rather than judging the
    // file.
    EXPECT_TRUE (check.check (file.string()).stopped);

    ScanResult result;
    result.outcome = ScanOutcome::nothingFound;
    // A stopped verdict turns the result into cancelled, so the bundle is scanned again on the
    // next run instead of keeping a verdict.
    applyLibraryLoadCheck (result, file.string(), check);
    EXPECT_EQ (result.outcome, ScanOutcome::cancelled);
}

// The tests below are run once for each job count given to INSTANTIATE_TEST_SUITE_P.
class LoadCheckRun : public testing::TestWithParam<int> {};

TEST_P (LoadCheckRun, BundlesThatCannotLoadAreFailuresWithTheirTypesNamed)
{
    Library library;
    const auto jobs = std::to_string (GetParam());

    for (const auto& u : unloadables)
        addModuleInfo (makeUnloadable (u.name, library.folder), u.name);

    // A bundle that loads, in the same run, shows that the refusals do not spill over onto others.
    addModuleInfo (library.add ("TapeEcho", "Loads"), "Loads");
    // Without module information the scanner loads the binary and finds nothing: the same reason.
    makeUnloadable ("NeedsAbsentLibrary", library.folder, "Bare");

    // The scan runs with the job count of this instance.
    const auto result = resultOf (library.scan ({ "--jobs", jobs }));
    EXPECT_EQ (pluginNames (result), (std::multiset<std::string> { "Loads.vst3: Loads 1", "Loads.vst3: Loads 2" }));

    for (const auto& u : unloadables)
    {
        const auto* f = failureOf (result, std::string (u.name) + ".vst3");
        ASSERT_NE (f, nullptr) << u.name;
        EXPECT_EQ ((*f)["outcome"].string, "cannotLoad") << u.name;
        // Every refusal is reported at the "load" step.
        EXPECT_EQ ((*f)["step"].string, "load") << u.name;
        EXPECT_EQ ((*f)["detail"].string, u.reason);
        EXPECT_EQ (needsOf (*f), u.needs) << u.name;
        ASSERT_EQ ((*f)["types"].array.size(), 2u) << u.name;
        // The type names come from the module information that addModuleInfo wrote.
        EXPECT_EQ ((*f)["types"].array[0].string, std::string (u.name) + " 1");
    }

    const auto* bare = failureOf (result, "Bare.vst3");
    ASSERT_NE (bare, nullptr);
    EXPECT_EQ ((*bare)["outcome"].string, "cannotLoad");
    // unloadables[1] is NeedsAbsentLibrary, the fixture Bare was made from.
    EXPECT_EQ ((*bare)["detail"].string, unloadables[1].reason);
    // With no module information, no types are known to list.
    EXPECT_TRUE ((*bare)["types"].array.empty());

    // Unchanged, nothing is scanned or checked again; the cache keeps what the JSON said.
    const auto again = resultOf (library.scan ({ "--jobs", jobs }));
    // The second run scans nothing, yet gives the same failures and the same needs and types, so
    // they came from the cache.
    EXPECT_EQ (again["scanned"].number, 0);
    EXPECT_EQ (failureOutcomes (again), failureOutcomes (result));
    EXPECT_EQ (needsOf (*failureOf (again, "NeedsVersion.vst3")), unloadables[0].needs);
    EXPECT_EQ ((*failureOf (again, "NeedsVersion.vst3"))["types"].array.size(), 2u);
}

TEST_P (LoadCheckRun, ALibraryInstalledOnItsRunpathBetweenRunsMakesItFoundAndRemovedMakesItFailAgain)
{
    Library library;
    const auto jobs = std::to_string (GetParam());
    // NeedsAbsentLibrary copied as Late, so it cannot load until its library appears.
    const auto bundle = makeUnloadable ("NeedsAbsentLibrary", library.folder, "Late");
    addModuleInfo (bundle, "Late");
    addModuleInfo (library.add ("TapeEcho", "Steady"), "Steady");

    const auto first = resultOf (library.scan ({ "--jobs", jobs }));
    EXPECT_EQ (failureOutcomes (first), (std::map<std::string, std::string> { { "Late.vst3", "cannotLoad" } }));
    // A run with nothing changed must scan nothing, so the later rescans come from the library
    // alone.
    EXPECT_EQ (resultOf (library.scan ({ "--jobs", jobs }))["scanned"].number, 0) << "nothing changed";

    // The binary's RUNPATH is $ORIGIN/../../../lib: the folder beside the bundle's. Its own files
    // do not change, so only the check's basis says to look again.
    fs::create_directories (library.folder / "lib");
    // The binary's $ORIGIN is folder/Late.vst3/Contents/<machine>, so three levels up is the
    // library folder and /lib is where this copy goes.
    fs::copy_file (loadLibraries / "load_absent/libbrimvax_absent.so", library.folder / "lib/libbrimvax_absent.so");
    // dlopen in this process proves the library is now found from the runpath.
    ASSERT_EQ (dlopenError (binaryOf (bundle)), "");

    const auto second = resultOf (library.scan ({ "--jobs", jobs }));
    // Only Late is scanned again: Steady's verdict does not rest on this library.
    EXPECT_EQ (second["scanned"].number, 1);
    EXPECT_TRUE (failureOutcomes (second).empty());
    EXPECT_EQ (pluginNames (second), (std::multiset<std::string> { "Late.vst3: Late 1", "Late.vst3: Late 2", "Steady.vst3: Steady 1", "Steady.vst3: Steady 2" }));
    EXPECT_EQ (resultOf (library.scan ({ "--jobs", jobs }))["scanned"].number, 0);

    // The library uninstalled: the found bundle's verdict rested on it, so it is checked again.
    fs::remove (library.folder / "lib/libbrimvax_absent.so");
    // After removal, only the bundle whose verdict depended on the file is checked again, and it
    // fails.
    const auto third = resultOf (library.scan ({ "--jobs", jobs }));
    EXPECT_EQ (third["scanned"].number, 1);
    EXPECT_EQ (failureOutcomes (third), (std::map<std::string, std::string> { { "Late.vst3", "cannotLoad" } }));
    EXPECT_EQ (pluginNames (third), (std::multiset<std::string> { "Steady.vst3: Steady 1", "Steady.vst3: Steady 2" }));
}

TEST (LoadCheck, ABundleDescribedFromItsModuleInformationWhoseBinaryHasNoEntryPointIsNotFound)
{
    Library library;

    // A library that loads, but is no VST3 module.
    const auto noEntry = library.add ("TapeEcho", "NoEntry");
    // The library replaces TapeEcho's binary, so the bundle's binary loads but exports no entry
    // point.
    fs::copy_file (loadLibraries / "load_absent/libbrimvax_absent.so", binaryOf (noEntry), fs::copy_options::overwrite_existing);
    addModuleInfo (noEntry, "NoEntry");
    ASSERT_EQ (dlopenError (binaryOf (noEntry)), "");
    // Shows the file really loads and really lacks GetPluginFactory, so the failure below comes
    // only from the missing entry point.
    void* handle = dlopen (binaryOf (noEntry).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr);
    EXPECT_EQ (dlsym (handle, "GetPluginFactory"), nullptr);
    dlclose (handle);

    const auto result = resultOf (library.scan());
    EXPECT_TRUE (pluginNames (result).empty());

    const auto* f = failureOf (result, "NoEntry.vst3");
    ASSERT_NE (f, nullptr);
    EXPECT_EQ ((*f)["outcome"].string, "cannotLoad");
    EXPECT_EQ ((*f)["detail"].string, "cannot load on this system: the binary does not export GetPluginFactory");
    // The types still come from the module information, though nothing is found.
    EXPECT_EQ ((*f)["types"].array.size(), 2u);
}

TEST (LoadCheck, AFoundBundleIsCheckedAgainWhenAWrongCopyOfItsLibraryAppearsEarlierOnTheSearchPath)
{
    Library library;
    const auto bundle = makeUnloadable ("NeedsAbsentLibrary", library.folder, "Early");
    addModuleInfo (bundle, "Early");
    fs::create_directories (library.folder / "lib");
    // The library is on the runpath, so at first the bundle loads and is found.
    fs::copy_file (absentLibrary, library.folder / "lib/libbrimvax_absent.so");

    // LD_LIBRARY_PATH is searched before the binary's RUNPATH: a folder there, empty at first.
    const auto early = library.sandbox / "early";
    fs::create_directories (early);
    RunOptions options;
    // The child gets LD_LIBRARY_PATH set to the empty "early" folder, which the loader searches
    // before the runpath.
    options.environment = std::vector<std::string> { "LD_LIBRARY_PATH=" + early.string() };

    // The rest of this process's environment is added, leaving out any LD_LIBRARY_PATH already
    // there; rfind with position 0 is a prefix test.
    for (auto** e = environ; *e != nullptr; ++e)
        if (std::string (*e).rfind ("LD_LIBRARY_PATH=", 0) != 0)
            options.environment->push_back (*e);

    const auto first = resultOf (library.scan ({}, options));
    EXPECT_EQ (pluginNames (first), (std::multiset<std::string> { "Early.vst3: Early 1", "Early.vst3: Early 2" }));
    EXPECT_EQ (resultOf (library.scan ({}, options))["scanned"].number, 0) << "nothing changed";

    // A file of that name that is no library, where the loader looks first: it takes it, and fails.
    writeFile (early / "libbrimvax_absent.so", std::string (300, 'x'));
    // The probe, run with the same path, shows the loader takes the bad early file and fails.
    EXPECT_NE (loaderSays (binaryOf (bundle), early.string(), library.sandbox.path()), "");

    const auto second = resultOf (library.scan ({}, options));
    // The found bundle is scanned again and becomes a failure, though neither its files nor the
    // runpath copy changed.
    EXPECT_EQ (second["scanned"].number, 1);
    EXPECT_EQ (failureOutcomes (second), (std::map<std::string, std::string> { { "Early.vst3", "cannotLoad" } }));
}

// Each LoadCheckRun test is run with one job and with two.
INSTANTIATE_TEST_SUITE_P (Jobs, LoadCheckRun, testing::Values (1, 2));

TEST (LoadCheck, CorpusBundlesWithModuleInformationThatCannotLoadAreNotFound)
{
    // The test needs both the corpus and a C library older than 2.38; without them, again and
    // adelay would load and the expectations would not hold.
    if (! fs::is_directory (corpus) || ! libcOlderThan238())
        GTEST_SKIP() << "no corpus, or a C library that loads its binaries";

    Library library;
    fs::create_directories (library.folder);

    for (const auto* name : { "again", "adelay", "ZamComp" })
        fs::copy (corpus / (std::string (name) + ".vst3"), library.folder / (std::string (name) + ".vst3"), fs::copy_options::recursive);

    const auto result = resultOf (library.scan ({ "--jobs", "2" }));
    const auto outcomes = failureOutcomes (result);
    // at() throws if the bundle has no failure, which the test reports as an error.
    EXPECT_EQ (outcomes.at ("again.vst3"), "cannotLoad");
    EXPECT_EQ (outcomes.at ("adelay.vst3"), "cannotLoad");
    EXPECT_EQ (outcomes.count ("ZamComp.vst3"), 0u) << "it loads, and was loaded";

    const auto detail = (*failureOf (result, "again.vst3"))["detail"].string;
    // The detail must start with the needs wording, a prefix test through rfind with position 0.
    EXPECT_EQ (detail.rfind ("cannot load on this system: needs ", 0), 0u) << detail;
    EXPECT_TRUE (saysWhatLibcHas (detail)) << detail;

    // Every type found comes from ZamComp, the only bundle of the three that loads.
    for (const auto& name : pluginNames (result))
        EXPECT_EQ (name.rfind ("ZamComp.vst3: ", 0), 0u) << name;
}

//==============================================================================
TEST (LoadCheck, OutOfProcessScannerAddsNoTypeOfABinaryThatCannotLoadAndDoesNotBlacklistIt)
{
    Sandbox sandbox;
    // The NeedsVersion bundle is given the older library, so it cannot load here.
    const auto bundle = makeUnloadable ("NeedsVersion", sandbox.path());
    addModuleInfo (bundle, "Versioned");
    const auto loads = copyFixture ("TapeEcho", sandbox / "Loads.vst3");
    addModuleInfo (loads, "Loads");

    OutOfProcessScanner scanner (juce::File (SCANNER_PATH), 60);
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;

    // findPluginTypesFor returns true for the bundle that cannot load, yet adds none of its types.
    EXPECT_TRUE (scanner.findPluginTypesFor (format, found, bundle.string()));
    EXPECT_EQ (found.size(), 0);
    EXPECT_TRUE (scanner.findPluginTypesFor (format, found, loads.string()));
    EXPECT_EQ (found.size(), 2);
    // A cannotLoad outcome counts as loaded, the case the test's name rests on.
    EXPECT_TRUE (countsAsLoaded (ScanOutcome::cannotLoad));

    // The same scanner follows the system: once the missing library is on the binary's RUNPATH
    // ($ORIGIN/../../../lib), the bundle loads and its types are found.
    const auto late = makeUnloadable ("NeedsAbsentLibrary", sandbox.path(), "Late");
    addModuleInfo (late, "Late");
    // found is cleared so the counts that follow are of Late alone.
    found.clear();
    EXPECT_TRUE (scanner.findPluginTypesFor (format, found, late.string()));
    EXPECT_EQ (found.size(), 0);

    // Late's binary is at sandbox/Late.vst3/Contents/<machine>, so $ORIGIN/../../../lib is
    // sandbox/lib.
    fs::create_directories (sandbox / "lib");
    fs::copy_file (absentLibrary, sandbox / "lib/libbrimvax_absent.so");
    ASSERT_EQ (dlopenError (binaryOf (late)), "");
    // The same scanner object now finds both of Late's types, so it does not keep its earlier
    // verdict once the system changed.
    EXPECT_TRUE (scanner.findPluginTypesFor (format, found, late.string()));
    EXPECT_EQ (found.size(), 2);
}

} // namespace

//==============================================================================
// The Mach-O variant, on synthetic files.

namespace macho
{

// The four bytes of v, lowest first.
std::string le32 (std::uint32_t v) { return { (char) (v & 0xff), (char) ((v >> 8) & 0xff), (char) ((v >> 16) & 0xff), (char) (v >> 24) }; }
// The four bytes of v, highest first.
std::string be32 (std::uint32_t v) { return { (char) (v >> 24), (char) ((v >> 16) & 0xff), (char) ((v >> 8) & 0xff), (char) (v & 0xff) }; }

// A load command: its words after cmd and cmdsize, then `text` (ending in NUL), padded to 8 bytes.
std::string command (std::uint32_t cmd, const std::vector<std::uint32_t>& words, const std::string& text = {})
{
    std::string body;
    for (const auto w : words)
        body += le32 (w);
    if (! text.empty())
        body += text + '\0';
    // Pads to a multiple of 8. For example, a 27-byte name (26 characters plus NUL) after four
    // words gives 43 bytes, padded to 48, and the command is 56 bytes.
    while ((body.size() + 8) % 8 != 0)
        body += '\0';
    // cmdsize counts the 8 bytes of cmd and cmdsize as well as the body.
    return le32 (cmd) + le32 ((std::uint32_t) body.size() + 8) + body;
}

// The first word, 24, is where the name starts within the command: 8 bytes of cmd and cmdsize plus
// the four words. `weak` selects the other command number.
std::string dylib (const std::string& name, bool weak = false) { return command (weak ? 0x80000018 : 0xc, { 24, 0, 0x10000, 0x10000 }, name); }
// The path starts at 12, which is 8 bytes plus the one word.
std::string rpath (const std::string& path)                    { return command (0x8000001c, { 12 }, path); }
// The version is written twice among four words. A version holds the major in its upper 16 bits
// and the minor in the next 8, so 0x000e0000 reads "macOS 14.0" below.
std::string minimum (std::uint32_t version)                    { return command (0x32, { 1, version, version, 0 }); }

// CPU types for slices and for the system that `checked` describes.
constexpr std::uint32_t arm64 = 0x0100000c, x86_64 = 0x01000007, i386 = 7, ppc = 18;

// A header of eight little-endian words (32 bytes): magic, CPU, 0, 8, the count of commands, their
// total size, 0, 0, followed by the commands.
std::string thin (std::uint32_t cpu, const std::vector<std::string>& commands)
{
    std::string all;
    for (const auto& c : commands)
        all += c;
    return le32 (0xfeedfacf) + le32 (cpu) + le32 (0) + le32 (8) + le32 ((std::uint32_t) commands.size()) + le32 ((std::uint32_t) all.size())
         + le32 (0) + le32 (0) + all;
}

std::string fat (const std::vector<std::pair<std::uint32_t, std::string>>& slices)
{
    // The universal header is big-endian: its magic and slice count, then 20 bytes for each slice.
    std::string head = be32 (0xcafebabe) + be32 ((std::uint32_t) slices.size()), body;
    // The first slice starts at 4096, and each later one at the next multiple of 4096. Slices of
    // 100 and 200 bytes go at 4096 and 8192.
    std::uint32_t offset = 4096;

    for (const auto& [cpu, slice] : slices)
    {
        head += be32 (cpu) + be32 (0) + be32 (offset) + be32 ((std::uint32_t) slice.size()) + be32 (12);
        // Zeros bring the body up to where this slice's offset falls, counted from 4096.
        body += std::string (offset - 4096 - body.size(), '\0') + slice;
        offset += ((std::uint32_t) slice.size() + 4095) / 4096 * 4096;
    }

    // The header is padded out to 4096, so each offset written above is an offset in the whole
    // file.
    return head + std::string (4096 - head.size(), '\0') + body;
}

std::vector<LoadNeed> checked (const std::string& bytes, bool rosetta = false, std::set<std::string> files = {})
{
    MachOCheck::System system;
    system.cpuType = arm64;
    system.rosetta = rosetta;
    system.version = 0x000d0600;   // 13.6
    // Only the listed paths exist on this imaginary system.
    system.exists = [files] (const std::string& path) { return files.count (path) > 0; };

    const auto read = [&bytes] (std::uint64_t offset, void* into, std::uint64_t count)
    {
        // Reads past the end are refused. Comparing count with size - offset, after checking
        // offset, avoids the overflow that offset + count could cause.
        if (offset > bytes.size() || count > bytes.size() - offset)
            return false;
        std::memcpy (into, bytes.data() + offset, (size_t) count);
        return true;
    };

    // The binary sits in /p/Echo.vst3/Contents/MacOS, so @loader_path is that folder, and the
    // scanner's folder /usr/lib/brimvax serves as @executable_path.
    return MachOCheck::check (read, "/p/Echo.vst3/Contents/MacOS/Echo", "/usr/lib/brimvax/Brimvax_Scanner", system);
}

} // namespace macho

TEST (MachOCheck, ArchitecturesLibrariesAndTheSystemVersionAreChecked)
{
    using namespace macho;
    const auto system = dylib ("/usr/lib/libSystem.B.dylib");
    // Where @rpath/libfoo.dylib leads through the rpath @loader_path/../Frameworks, unresolved.
    const auto frameworks = "/p/Echo.vst3/Contents/MacOS/../Frameworks/libfoo.dylib";

    struct Case
    {
        const char* label;
        std::string bytes;
        bool rosetta;
        std::set<std::string> files;
        std::vector<LoadNeed> needs;
    };

    // A missing weak library is no need. A newer minimum system gives a system need ahead of the
    // library need. A name offset of 4000 points past its own command. "too many slices" claims
    // 1000 slices in an 8-byte file.
    const Case cases[] {
        { "thin arm64", thin (arm64, { system, minimum (0x000b0000) }), false, {}, {} },
        { "x86_64 with Rosetta", thin (x86_64, { system }), true, {}, {} },
        { "x86_64 without Rosetta", thin (x86_64, { system }), false, {}, { { Kind::machine, "x86_64", "", "arm64 without Rosetta" } } },
        { "universal with arm64", fat ({ { x86_64, thin (x86_64, { system }) }, { arm64, thin (arm64, { system }) } }), false, {}, {} },
        { "universal without", fat ({ { i386, thin (i386, {}) }, { ppc, thin (ppc, {}) } }), true, {}, { { Kind::machine, "i386 and ppc", "", "arm64" } } },
        { "@rpath found", thin (arm64, { rpath ("@loader_path/../Frameworks"), dylib ("@rpath/libfoo.dylib") }), false, { frameworks }, {} },
        { "@rpath missing", thin (arm64, { rpath ("@loader_path/../Frameworks"), dylib ("@rpath/libfoo.dylib") }), false, {},
          { { Kind::library, "@rpath/libfoo.dylib", "", "" } } },
        { "@executable_path", thin (arm64, { dylib ("@executable_path/libhost.dylib") }), false, { "/usr/lib/brimvax/libhost.dylib" }, {} },
        { "weak missing", thin (arm64, { dylib ("/opt/libweak.dylib", true) }), false, {}, {} },
        { "newer system", thin (arm64, { minimum (0x000e0000), dylib ("/opt/libmissing.dylib") }), false, {},
          { { Kind::system, "macOS 14.0", "", "macOS 13.6" }, { Kind::library, "/opt/libmissing.dylib", "", "" } } },
        { "older minimum", thin (arm64, { command (0x24, { 0x000a0f00, 0 }) }), false, {}, {} },
        { "empty", "", false, {}, { { Kind::format, "the binary is not a Mach-O file", "", "" } } },
        { "too many slices", be32 (0xcafebabe) + be32 (1000), false, {}, { { Kind::format, "the binary's universal header cannot be read", "", "" } } },
        { "commands past the end", thin (arm64, {}).substr (0, 16) + le32 (1) + le32 (4096) + le32 (0) + le32 (0), false, {},
          { { Kind::format, "the binary's load commands lie outside the file", "", "" } } },
        { "command of size 0", thin (arm64, {}).substr (0, 16) + le32 (1) + le32 (8) + le32 (0) + le32 (0) + le32 (0xc) + le32 (0), false, {},
          { { Kind::format, "the binary's load commands cannot be read", "", "" } } },
        { "name beyond its command", thin (arm64, { command (0xc, { 4000, 0, 0, 0 }) }), false, {},
          { { Kind::library, "a library it names unreadably", "", "" } } },
    };

    // The needs are compared exactly and in order, as for ELF.
    for (const auto& c : cases)
        EXPECT_EQ (checked (c.bytes, c.rosetta, c.files), c.needs) << c.label;

    const auto newer = thin (arm64, { minimum (0x000e0000), dylib ("/opt/libmissing.dylib") });
    // The system need and the missing library are joined with "and" in one reason.
    EXPECT_EQ (LoadCheck::reasonFor (checked (newer)),
               "cannot load on this system: needs macOS 14.0 (this system runs macOS 13.6) and /opt/libmissing.dylib, which is not installed");
    const auto intel = thin (x86_64, {});
    EXPECT_EQ (LoadCheck::reasonFor (checked (intel)), "cannot load on this system: an x86_64 binary; this system runs arm64 without Rosetta");
}

TEST (MachOCheck, BrokenUniversalBinariesGiveAVerdict)
{
    using namespace macho;
    const auto good = fat ({ { x86_64, thin (x86_64, { dylib ("/usr/lib/libc++.1.dylib") }) },
                             { arm64, thin (arm64, { rpath ("@loader_path"), dylib ("@rpath/x.dylib"), minimum (0x000b0000) }) } });
    // The seeded generator makes each run flip the same bytes.
    std::mt19937 random (11);

    for (int i = 0; i < 2000; ++i)
    {
        auto bytes = good;
        for (int k = 0; k < 4; ++k)
        {
            // About a third of the changes fall in the first 64 bytes, the universal header and
            // slice table, and the rest fall within the slices past 4096.
            const auto at = random() % 3 == 0 ? random() % 64 : 4096 + random() % (bytes.size() - 4096);
            bytes[at] = (char) random();
        }
        // Each damaged file must still give a verdict, with at most 4096 needs.
        EXPECT_LE (checked (bytes, true).size(), 4096u) << i;
    }
}
