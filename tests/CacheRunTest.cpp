// brimvax-scan's cache across runs, with the tool as a process: killed runs, package upgrades that
// keep folder times, caches of older runs, permissions and folders that cannot be written.

#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Plugins
{
    // Declared before folder and cache, which are built from it. Members are initialized in
    // declaration order, so moving it below them would build their paths from an unmade sandbox.
    Sandbox sandbox;
    fs::path folder = sandbox / "plugins";
    fs::path cache = sandbox / "cache/scan.xml";

    std::vector<std::string> argsFor (const fs::path& cacheFile, std::vector<std::string> extra) const
    {
        // The folder to scan goes last as the one positional argument, after any extra options the
        // caller adds.
        std::vector<std::string> args { "--json", "--cache", cacheFile.string(), "--scanner", SCANNER_PATH };
        args.insert (args.end(), extra.begin(), extra.end());
        args.push_back (folder.string());
        return args;
    }

    ScannerOutcome scan (std::vector<std::string> extra = {}, const fs::path& cacheFile = {}) const
    {
        // An empty cacheFile means the default cache under the sandbox, so most tests pass only
        // their options.
        return runProgram (tool, argsFor (cacheFile.empty() ? cache : cacheFile, std::move (extra)));
    }

    // Bundles that hold only a module-information file with two audio classes: quick to scan.
    void addGenerated (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            char name[32];
            std::snprintf (name, sizeof (name), "Gen%05d", i);
            std::vector<InfoClass> classes;

            for (int k = 1; k <= 2; ++k)
            {
                char cid[40];
                // The bundle index and the class number fill one 16-digit hex half each, so every
                // class id is unique. For example, bundle 3, class 2 gives
                // 00000000000000030000000000000002.
                std::snprintf (cid, sizeof (cid), "%016X%016X", (unsigned) i, (unsigned) k);
                InfoClass c;
                c.cid = cid;
                c.name = std::string (name) + " " + std::to_string (k);
                c.vendor = "Gen";
                c.subCategories = { "Fx" };
                classes.push_back (c);
            }

            // Writing the file creates the bundle's folders too. The tests below count two
            // plug-ins for each such bundle.
            writeFile (folder / (std::string (name) + ".vst3") / "Contents/Resources/moduleinfo.json", moduleInfoJson ("Gen", classes));
        }
    }
};

std::unique_ptr<juce::XmlElement> parseCache (const fs::path& file)
{
    // juce::XmlDocument::parse yields a null pointer for a missing or malformed file, which every
    // caller checks before use.
    return juce::XmlDocument::parse (juce::File (file.string()));
}

int typesKnownToJuce (const fs::path& cacheFile)
{
    const auto root = parseCache (cacheFile);

    // -1 sets a missing, unparsable or section-less cache apart from one that lists no types.
    if (root == nullptr || root->getChildByName ("KNOWNPLUGINS") == nullptr)
        return -1;

    juce::KnownPluginList list;
    // The count is what JUCE reads back from the section, not the number of raw XML children.
    list.recreateFromXml (*root->getChildByName ("KNOWNPLUGINS"));
    return list.getNumTypes();
}

// The children of one section of a cache file as text, with the named attributes left out.
std::vector<std::string> sectionOf (const fs::path& cacheFile, const char* section, std::vector<const char*> leaveOut)
{
    std::vector<std::string> lines;
    const auto root = parseCache (cacheFile);

    if (root == nullptr || root->getChildByName (section) == nullptr)
        return { "no " + std::string (section) };

    for (auto* e : root->getChildByName (section)->getChildIterator())
    {
        // Attributes are removed from the parsed copy only, never from the file. Dropping them
        // lets two runs' sections be compared on what must match.
        for (const auto* name : leaveOut)
            e->removeAttribute (name);
        lines.push_back (e->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString());
    }

    return lines;
}

TEST (CacheRun, KilledRunLosesNothingThatFinished)
{
    Plugins plugins;
    constexpr int count = 300;
    plugins.addGenerated (count);
    // The journal sits beside the cache under the cache's name plus .journal.
    const auto journal = plugins.cache.string() + ".journal";

    Running run (plugins.argsFor (plugins.cache, { "--jobs", "2" }), plugins.sandbox / "run.err");

    // Killed once some scans are in the journal, well before the last.
    brimvax::JournalContents contents;
    std::string error;
    // Polls every 5 ms for at most 2000 tries, about 10 seconds, until 20 records are in; the run
    // keeps scanning meanwhile.
    for (int i = 0; i < 2000 && contents.payloads.size() < 20; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        brimvax::readJournal (journal, contents, error);
    }

    // SIGKILL gives the tool no chance to save anything. The assertion expects stop to report no
    // earlier exit.
    ASSERT_EQ (run.stop (SIGKILL), std::nullopt) << "the run ended before it was killed";

    // Read once more after the kill, to count records written since the last poll.
    brimvax::readJournal (journal, contents, error);
    std::set<std::string> finished;
    // Each record's file attribute names its bundle, and the set keeps each bundle once.
    for (const auto& payload : contents.payloads)
        finished.insert (juce::XmlDocument::parse (payload)->getStringAttribute ("file").toStdString());

    // At least 20 and fewer than all 300 finished, so the next run must both reuse results and
    // scan.
    ASSERT_GE (finished.size(), 20u);
    ASSERT_LT (finished.size(), (size_t) count);
    EXPECT_FALSE (fs::exists (plugins.cache)) << "the cache file is written whole at the end of a run, and this one had none";

    const auto next = plugins.scan ({ "--jobs", "2" });
    ASSERT_EQ (next.status, 0) << testing::PrintToString (next);
    const auto result = resultOf (next);
    // For example, if 57 bundles finished, the next run skips 57, scans 243 and reports all 600
    // plug-ins, two per bundle.
    EXPECT_EQ (result["skipped"].number, (double) finished.size()) << "everything the killed run finished is known";
    EXPECT_EQ (result["scanned"].number, (double) (count - (int) finished.size())) << "and not scanned again";
    EXPECT_EQ (result["plugins"].array.size(), 2u * count);
    // After a finished run the journal is gone and its records are in the cache.
    EXPECT_FALSE (fs::exists (journal));
    EXPECT_EQ (typesKnownToJuce (plugins.cache), 2 * count);
}

TEST (CacheRun, FullDiskStopsTheRunAndKeepsWhatWasWritten)
{
    Plugins plugins;
    constexpr int count = 200;
    plugins.addGenerated (count);

    // A disk with room for a few dozen journal records of about 1 KiB.
    const auto disk = plugins.sandbox / "disk";
    fs::create_directories (disk);

    // Mounting needs privileges, so where mount fails the test is skipped rather than failed.
    if (mount ("tmpfs", disk.c_str(), "tmpfs", 0, "size=32k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror (errno);

    // Declared after plugins, so it is destroyed first: the tmpfs is detached before the sandbox
    // is removed, even when an ASSERT ends the test early.
    struct Unmount { fs::path path; ~Unmount() { umount2 (path.c_str(), MNT_DETACH); } } unmount { disk };
    const auto cache = disk / "scan.xml", journal = disk / "scan.xml.journal";

    // The cache goes on the small disk, so its journal fills it mid-run.
    const auto full = plugins.scan ({ "--jobs", "2" }, cache);
    EXPECT_EQ (full.status, 2) << testing::PrintToString (full);
    EXPECT_NE (full.err.find ("No space left on device"), std::string::npos) << full.err;
    EXPECT_FALSE (fs::exists (cache)) << "no cache file is left half-written";

    brimvax::JournalContents contents;
    std::string error;
    ASSERT_TRUE (brimvax::readJournal (journal.string(), contents, error)) << error;
    // wholeBytes equal to the file size means no partial record follows the last whole one.
    EXPECT_EQ (contents.wholeBytes, fs::file_size (journal)) << "the journal holds whole records only";
    ASSERT_GT (contents.payloads.size(), 0u);
    ASSERT_LT (contents.payloads.size(), (size_t) count);

    // With room again, every result that was written is kept and only the rest is scanned.
    ASSERT_EQ (mount (nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0) << std::strerror (errno);
    const auto next = plugins.scan ({ "--jobs", "2" }, cache);
    ASSERT_EQ (next.status, 0) << testing::PrintToString (next);
    const auto result = resultOf (next);
    // Every record written before the disk filled counts as skipped, and only the rest is scanned.
    EXPECT_EQ (result["skipped"].number, (double) contents.payloads.size());
    EXPECT_EQ (result["scanned"].number, (double) (count - (int) contents.payloads.size()));
    EXPECT_EQ (typesKnownToJuce (cache), 2 * count);
    EXPECT_FALSE (fs::exists (journal));
}

TEST (CacheRun, OneJobAndTwoJobsWriteTheSameCache)
{
    Plugins plugins;
    plugins.addGenerated (12);
    // The three fixture copies add 4 plug-in types to the twelve generated bundles' 24, hence 2 *
    // 12 + 4 below.
    copyFixture ("TapeEcho", plugins.folder / "Echo.vst3");
    copyFixture ("Buses", plugins.folder / "Router.vst3");
    copyFixture ("CrashInInitialize", plugins.folder / "Crash.vst3");

    const auto one = plugins.sandbox / "one.xml", two = plugins.sandbox / "two.xml";
    ASSERT_EQ (plugins.scan ({ "--jobs", "1" }, one).status, 0);
    ASSERT_EQ (plugins.scan ({ "--jobs", "2" }, two).status, 0);

    // With these attributes dropped, the sections must be equal entry for entry and in the same
    // order, whatever order the two jobs finish in.
    const auto known = sectionOf (one, "KNOWNPLUGINS", { "infoUpdateTime" });
    EXPECT_EQ (known.size(), 2u * 12 + 4);
    EXPECT_EQ (known, sectionOf (two, "KNOWNPLUGINS", { "infoUpdateTime" }));
    EXPECT_EQ (sectionOf (one, "FINGERPRINTS", { "seconds", "scannedAt" }), sectionOf (two, "FINGERPRINTS", { "seconds", "scannedAt" }));
    // Failures also drop their captured output and its sizes, along with the times.
    EXPECT_EQ (sectionOf (one, "FAILURES", { "seconds", "scannedAt", "stdout", "stderr", "stdoutBytes", "stderrBytes" }),
               sectionOf (two, "FAILURES", { "seconds", "scannedAt", "stdout", "stderr", "stdoutBytes", "stderrBytes" }));
}

TEST (CacheRun, PackageUpgradeIsCaughtWhenFolderTimesAreKept)
{
    Plugins plugins;
    const auto echo = copyFixture ("TapeEcho", plugins.folder / "Echo.vst3");
    copyFixture ("Buses", plugins.folder / "Router.vst3");
    InfoClass c;
    c.cid = "0123456789ABCDEF0123456789ABCDEF";
    c.name = "First";
    const auto info = plugins.folder / "Info.vst3/Contents/Resources/moduleinfo.json";
    writeFile (info, moduleInfoJson ("Vendor", { c }));
    // An old fixed time makes the later rewrite change the file's time for certain, even within
    // the same second.
    setModificationTime (info, 1500000000000);

    // Echo, Router and Info are each scanned once.
    ASSERT_EQ (resultOf (plugins.scan())["scanned"].number, 3);

    // A new binary renamed over the old one, the folders' times put back; the module
    // information rewritten.
    const auto binaries = echo / "Contents" / fs::path (brimvax::fingerprintPaths (echo.string())[brimvax::Fingerprint::binary]).parent_path().filename();
    const std::vector<fs::path> folders { echo, echo / "Contents", binaries };
    std::vector<timespec> times;
    // The bundle's, Contents' and binary folder's times are kept at full resolution before the
    // upgrade.
    for (const auto& f : folders)
        times.push_back (modificationOf (f));

    fs::copy_file (fixtureBundle ("Buses") / "Contents" / binaries.filename() / "Buses.so", binaries / "Echo.so.new");
    // A rename over Echo.so replaces it in one step and changes the binary folder's time, which
    // the loop below puts back. After that, only checks beyond folder times can tell the bundle
    // changed.
    fs::rename (binaries / "Echo.so.new", binaries / "Echo.so");
    for (size_t i = 0; i < folders.size(); ++i)
        setModification (folders[i], times[i]);

    c.name = "Second";
    writeFile (info, moduleInfoJson ("Vendor", { c }));

    // Echo now holds the Buses binary and Info holds a new class name, so both are rescanned while
    // Router is skipped.
    const auto upgraded = resultOf (plugins.scan());
    EXPECT_EQ (upgraded["scanned"].number, 2);
    EXPECT_EQ (pluginNames (upgraded), (std::multiset<std::string> { "Echo.vst3: Router", "Echo.vst3: Silent Router", "Info.vst3: Second",
                                                                      "Router.vst3: Router", "Router.vst3: Silent Router" }));
    // A third run finds nothing changed, so what the second run stored is trusted in full.
    EXPECT_EQ (resultOf (plugins.scan())["scanned"].number, 0);
}

TEST (CacheRun, CacheOfAnOlderRunIsScannedOnceMore)
{
    Plugins plugins;
    plugins.addGenerated (3);
    copyFixture ("CrashInInitialize", plugins.folder / "Crash.vst3");
    // The three generated bundles and the crashing one make 4 scans.
    ASSERT_EQ (resultOf (plugins.scan())["scanned"].number, 4);

    // As runs wrote it before fingerprints: no FINGERPRINTS, and failures with a modification time.
    auto root = parseCache (plugins.cache);
    ASSERT_NE (root, nullptr);
    // The root loses its FINGERPRINTS and version. Each failure loses its exit details and output,
    // and gets a fixed modTime instead.
    root->removeChildElement (root->getChildByName ("FINGERPRINTS"), true);
    root->removeAttribute ("version");
    for (auto* f : root->getChildByName ("FAILURES")->getChildIterator())
    {
        for (const auto* name : { "exitStatus", "signal", "seconds", "stdout", "stderr", "stdoutBytes", "stderrBytes" })
            f->removeAttribute (name);
        f->setAttribute ("modTime", "1600000000000");
    }
    ASSERT_TRUE (root->writeTo (juce::File (plugins.cache.string())));

    const auto again = resultOf (plugins.scan());
    // All 4 bundles are scanned again rather than trusted, and the 6 plug-ins are the generated
    // bundles' two each.
    EXPECT_EQ (again["scanned"].number, 4);
    EXPECT_EQ (again["plugins"].array.size(), 6u);
    EXPECT_EQ (resultOf (plugins.scan())["scanned"].number, 0);
}

TEST (CacheRun, PermissionsOfTheCacheAreKept)
{
    Plugins plugins;
    plugins.addGenerated (1);
    ASSERT_EQ (plugins.scan().status, 0);
    // The mode is narrowed after the first save. The second run has a new bundle to record, so it
    // writes the cache again and must keep this mode.
    ASSERT_EQ (chmod (plugins.cache.c_str(), 0600), 0);

    copyFixture ("TapeEcho", plugins.folder / "Echo.vst3");
    ASSERT_EQ (resultOf (plugins.scan())["scanned"].number, 1);
    // Masking with perms::all drops set-id and sticky bits before comparing with exactly owner
    // read and write.
    EXPECT_EQ (fs::status (plugins.cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

struct FolderCase
{
    const char* label;
    // Builds the cache path inside the test's own sandbox, which exists only once the test runs.
    std::function<fs::path (const Sandbox&)> cacheFile;
    std::string message;   // followed by ": " and why
};

// Gives gtest the label, so failure output names the case.
void PrintTo (const FolderCase& c, std::ostream* os) { *os << c.label; }

class CacheFolder : public testing::TestWithParam<FolderCase> {};

// As root every folder is writable but the kernel's own: /sys stands in for a read-only one.
const bool asRoot = geteuid() == 0;

fs::path readOnlyFolder (const Sandbox& sandbox)
{
    if (asRoot)
        return "/sys";

    fs::create_directories (sandbox / "readonly");
    // Read and execute but no write: the owner can enter and list the folder but create nothing in
    // it. It is called more than once per test, which both calls allow.
    fs::permissions (sandbox / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    return sandbox / "readonly";
}

TEST_P (CacheFolder, ThatCannotBeWrittenSaysWhy)
{
    const Sandbox sandbox;
    // A regular file named file, so a cache path through file/cache meets a file where a folder
    // must be.
    writeFile (sandbox / "file", "");
    const auto cacheFile = GetParam().cacheFile (sandbox);
    auto message = GetParam().message;
    // Only the first placeholder of each kind is replaced; each message holds at most one.
    for (const auto& [from, to] : { std::pair<std::string, std::string> { "SANDBOX", sandbox.path().string() },
                                    { "READONLY", readOnlyFolder (sandbox).string() } })
        if (const auto at = message.find (from); at != std::string::npos)
            message.replace (at, from.size(), to);

    // The sandbox itself is the folder scanned; no --json is passed here.
    const auto outcome = runProgram (tool, { "--cache", cacheFile.string(), "--scanner", SCANNER_PATH, sandbox.path().string() });
    EXPECT_EQ (outcome.status, 2) << testing::PrintToString (outcome);
    // The message must be followed by ": " and a reason, and no text about another brimvax-scan
    // may appear.
    EXPECT_NE (outcome.err.find ("brimvax-scan: " + message + ": "), std::string::npos) << outcome.err;
    EXPECT_EQ (outcome.err.find ("another brimvax-scan"), std::string::npos) << outcome.err;

    // Write access is given back before the sandbox is removed. EXPECT failures do not return
    // early, so this line is always reached.
    if (! asRoot)
        fs::permissions (sandbox / "readonly", fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P (Table, CacheFolder, testing::Values (
    FolderCase { "FileInTheWay", [] (const Sandbox& s) { return s / "file/cache/scan.xml"; }, "cannot create the cache folder SANDBOX/file/cache" },
    FolderCase { "ParentNotWritable", [] (const Sandbox& s) { return readOnlyFolder (s) / "brimvax/scan.xml"; }, "cannot create the cache folder READONLY/brimvax" },
    FolderCase { "FolderNotWritable", [] (const Sandbox& s) { return readOnlyFolder (s) / "scan.xml"; }, "cannot create the lock file READONLY/scan.xml.lock in the cache folder" }
), [] (const auto& info) { return std::string (info.param.label); });

// The tool on `plugins` from a shell that first runs `before` in the cache's folder, where $$ is
// the tool's own process id (the shell execs it), with at most 2 GiB of address space when
// `limited`; killed should it run for five minutes.
ScannerOutcome scanAfter (const Plugins& plugins, const std::string& before, bool limited)
{
    // The shell enters the cache's folder, so the folder must exist before it starts.
    fs::create_directories (plugins.cache.parent_path());
    // In sh -c, the word after the script becomes $0, here the cache path whose dirname is
    // entered, and the tool with its arguments becomes "$@". set -e stops before the tool if a
    // command in before fails.
    std::vector<std::string> args { "-s", "KILL", "300", "/bin/sh", "-c",
                                    "set -e; cd \"$(dirname \"$0\")\"; " + before + "\nexec " + (limited ? "prlimit --as=2147483648 -- " : "") + "\"$@\"",
                                    plugins.cache.string(), tool };
    const auto toolArgs = plugins.argsFor (plugins.cache, {});
    args.insert (args.end(), toolArgs.begin(), toolArgs.end());
    return runProgram ("/usr/bin/timeout", args);
}

// The symbolic links in a folder that point to `target`.
int linksTo (const fs::path& folder, const fs::path& target)
{
    int links = 0;
    // Only direct entries are checked, and the link text is compared as written, not resolved, so
    // a link must hold target's exact path to count.
    for (const auto& entry : fs::directory_iterator (folder))
        links += entry.is_symlink() && fs::read_symlink (entry.path()) == target ? 1 : 0;
    return links;
}

struct LinkCase
{
    const char* label;
    const char* linkName;    // in the cache's folder, for the shell: $$ is the tool's process id
    bool targetExists;
    int status;
    std::string message;     // on standard error; CACHE and TARGET stand for their paths
};

void PrintTo (const LinkCase& c, std::ostream* os) { *os << c.label; }

class LinkInPlaceOf : public testing::TestWithParam<LinkCase> {};

// A symbolic link where the run keeps one of the cache's files: the file it points to keeps its
// bytes and mode (or is not created), the link is kept (where it was, or moved aside), and the
// run gives its result or says why it cannot.
TEST_P (LinkInPlaceOf, ACacheFileLeavesItsTargetAlone)
{
    Plugins plugins;
    plugins.addGenerated (1);
    const auto target = plugins.sandbox / (GetParam().targetExists ? "precious" : "absent");
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

    if (GetParam().targetExists)
    {
        writeFile (target, "precious bytes\n");
        fs::permissions (target, mode);
    }

    // The link name sits in double quotes so $$ expands, while the target path sits in single
    // quotes and is taken literally.
    const auto outcome = scanAfter (plugins, "ln -s '" + target.string() + "' \"scan.xml" + GetParam().linkName + "\"", false);
    ASSERT_EQ (outcome.status, GetParam().status) << testing::PrintToString (outcome);

    auto message = GetParam().message;
    // Every occurrence is replaced. The search resumes after the inserted text, so a path that
    // contains CACHE or TARGET is not rewritten again.
    for (const auto& [from, to] : { std::pair<std::string, std::string> { "CACHE", plugins.cache.string() }, { "TARGET", target.string() } })
        for (auto at = message.find (from); at != std::string::npos; at = message.find (from, at + to.size()))
            message.replace (at, from.size(), to);
    // An empty message is found at position 0, so those cases rest on the status, target and link
    // checks alone.
    EXPECT_NE (outcome.err.find (message), std::string::npos) << outcome.err;

    if (GetParam().targetExists)
    {
        EXPECT_EQ (readFile (target), "precious bytes\n");
        EXPECT_EQ (fs::status (target).permissions(), mode);
    }
    else
    {
        // symlink_status does not follow links, so anything at the target path, even a link, fails
        // this check.
        EXPECT_FALSE (fs::exists (fs::symlink_status (target))) << "the link's target was created";
    }

    // The link is counted by what it points to, not by name, so a link moved aside within the
    // folder still counts.
    EXPECT_EQ (linksTo (plugins.cache.parent_path(), target), 1) << "the link is kept";

    if (outcome.status == 0)
    {
        EXPECT_EQ (resultOf (outcome)["plugins"].array.size(), 2u);
        // A successful run leaves a regular cache file holding the generated bundle's two types.
        EXPECT_FALSE (fs::is_symlink (plugins.cache));
        EXPECT_EQ (typesKnownToJuce (plugins.cache), 2);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, LinkInPlaceOf, testing::Values (
    LinkCase { "JournalLinkedToAFile", ".journal", true, 0,
               "warning: the journal CACHE.journal is a symbolic link to TARGET, not a regular file, and is not read: moved aside to CACHE.journal.corrupt-" },
    LinkCase { "JournalLinkedToNothing", ".journal", false, 0,
               "warning: the journal CACHE.journal is a symbolic link to TARGET, not a regular file, and is not read: moved aside to CACHE.journal.corrupt-" },
    LinkCase { "LockLinkedToAFile", ".lock", true, 2,
               "brimvax-scan: cannot create the lock file CACHE.lock in the cache folder: it is a symbolic link to TARGET, not a regular file" },
    LinkCase { "LockLinkedToNothing", ".lock", false, 2,
               "brimvax-scan: cannot create the lock file CACHE.lock in the cache folder: it is a symbolic link to TARGET, not a regular file" },
    LinkCase { "TemporaryOfTheSaveLinkedToAFile", ".tmp-$$", true, 0, "" },
    LinkCase { "TemporaryOfTheSaveLinkedToNothing", ".tmp-$$", false, 0, "" },
    LinkCase { "CacheLinkedToAFile", "", true, 2,
               "brimvax-scan: the cache CACHE is a symbolic link to TARGET, not a regular file: it is neither read nor replaced through a link" },
    LinkCase { "CacheLinkedToNothing", "", false, 2,
               "brimvax-scan: the cache CACHE is a symbolic link to TARGET, not a regular file: it is neither read nor replaced through a link" }
), [] (const auto& info) { return std::string (info.param.label); });

struct JournalCase
{
    const char* label;
    const char* make;          // shell commands, in the cache's folder
    std::string warning;       // CACHE stands for the cache's path; empty: none
    fs::file_type asideType;   // what is found moved aside; none: the journal is folded in and removed
};

void PrintTo (const JournalCase& c, std::ostream* os) { *os << c.label; }

class JournalThatIs : public testing::TestWithParam<JournalCase> {};

// With at most 2 GiB of address space: a journal is read record by record, and only a regular
// file is read at all; what is not one is moved aside and the run goes on.
TEST_P (JournalThatIs, ReadInBoundedMemoryOrMovedAside)
{
    if (sanitized)
        GTEST_SKIP() << "built with a sanitizer, which cannot run under an address-space limit";

    Plugins plugins;
    plugins.addGenerated (1);

    // A record of a bundle elsewhere, as a killed run left it, before what the case puts after it.
    const auto elsewhere = makeEmptyBundle (plugins.sandbox / "Earlier.vst3").string();
    brimvax::ScanCache earlier;
    brimvax::ScanResult found;
    found.outcome = brimvax::ScanOutcome::found;
    juce::PluginDescription d;
    d.name = "Earlier";
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = elsewhere;
    found.descriptions = { d };
    // An empty Fingerprint is recorded with the found result. entryText and journalRecord then
    // give the bytes of one journal record, saved for the shell commands to copy.
    earlier.record (elsewhere, brimvax::Fingerprint(), std::move (found));
    writeFile (plugins.sandbox / "record", brimvax::journalRecord (earlier.entryText (elsewhere)));

    // The record's path is set as the shell variable record before the case's commands, which
    // refer to it as "$record".
    const auto outcome = scanAfter (plugins, std::string ("record='") + (plugins.sandbox / "record").string() + "'; " + GetParam().make, true);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (resultOf (outcome)["plugins"].array.size(), 2u) << "the scan is done";

    const auto journal = plugins.cache.string() + ".journal";
    // In every case nothing is left at the journal's own path, not even a link.
    EXPECT_FALSE (fs::exists (fs::symlink_status (journal)));
    auto warning = GetParam().warning;
    if (const auto at = warning.find ("CACHE"); at != std::string::npos)
        warning.replace (at, 5, plugins.cache.string());

    if (GetParam().asideType == fs::file_type::none)
    {
        EXPECT_EQ (outcome.err.find ("warning"), std::string::npos) << outcome.err;
        // This holds even for the 8 GiB case, whose zeros exceed the 2 GiB address space, so the
        // record must be read without loading the whole file.
        EXPECT_EQ (typesKnownToJuce (plugins.cache), 3) << "the journal's whole record is folded in";
        return;
    }

    // The warning names the kind of file, then the path it was moved to, ending in a suffix the
    // test does not predict.
    EXPECT_NE (outcome.err.find ("warning: " + warning + ", not a regular file, and is not read: moved aside to " + journal + ".corrupt-"), std::string::npos) << outcome.err;
    EXPECT_EQ (typesKnownToJuce (plugins.cache), 2);
    int asides = 0;
    for (const auto& entry : fs::directory_iterator (plugins.cache.parent_path()))
        asides += entry.path().string().rfind (journal + ".corrupt-", 0) == 0 && entry.symlink_status().type() == GetParam().asideType ? 1 : 0;
    EXPECT_EQ (asides, 1) << "the journal is kept, moved aside";
}

// The Folder case holds a valid record inside, yet it is still not read, and only the scanned
// bundle's 2 types reach the cache.
INSTANTIATE_TEST_SUITE_P (Table, JournalThatIs, testing::Values (
    JournalCase { "LinkToDevZero", "ln -s /dev/zero scan.xml.journal", "the journal CACHE.journal is a symbolic link to /dev/zero", fs::file_type::symlink },
    JournalCase { "Fifo", "mkfifo scan.xml.journal", "the journal CACHE.journal is a FIFO", fs::file_type::fifo },
    JournalCase { "Folder", "mkdir scan.xml.journal; cp \"$record\" scan.xml.journal/", "the journal CACHE.journal is a folder", fs::file_type::directory },
    JournalCase { "RecordThen8GiBOfZeros", "cp \"$record\" scan.xml.journal; truncate -s 8G scan.xml.journal", "", fs::file_type::none }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace
