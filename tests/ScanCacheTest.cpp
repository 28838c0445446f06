// The cache's parts in-process, on real files: change fingerprints, the decision to scan, the
// journal's records, and the cache file's round trip.

#include "Bundles.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace
{

using brimvax::Fingerprint;
using brimvax::ScanCache;

// ScanCache::load of a file that it must accept.
ScanCache loadCache (const fs::path& file, std::string& warning)
{
    std::string error;
    auto cache = ScanCache::load (juce::File (file.string()), warning, error);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a helper that returns a value. A
    // file that load refuses is reported as a failure with load's error text, and an empty
    // ScanCache is returned so that the caller's own checks still run and fail on its contents.
    EXPECT_TRUE (cache.has_value()) << error;
    return cache ? std::move (*cache) : ScanCache();
}

// Reads in binary mode so that the bytes come back exactly as written, including bytes that are
// not UTF-8, NULs and control characters.
std::string readAll (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `change` with the bundle's folders' modification times put back afterwards, as a package
// manager that keeps directory times would leave them.
void withFolderTimesKept (const fs::path& bundle, const std::function<void()>& change)
{
    // The bundle, its Contents and Resources folders, and the path that fingerprintPaths gives for
    // the architecture part. Their times are taken before `change` and written back after it, so
    // each case is judged by what it did to files and not by a folder's time moving along with it.
    const std::vector<fs::path> folders { bundle, bundle / "Contents", bundle / "Contents" / "Resources",
                                          brimvax::fingerprintPaths (bundle.string())[Fingerprint::architecture] };
    std::vector<timespec> times;

    // The times are pushed in the same order as the folders, so times[i] is the time of folders[i]
    // when it is put back.
    for (const auto& f : folders)
        times.push_back (modificationOf (f));

    change();

    for (size_t i = 0; i < folders.size(); ++i)
        setModification (folders[i], times[i]);
}

// `label` names the case in test output and in the instance name. `change` alters the bundle.
// `changed` says whether the fingerprint taken afterwards must differ from the one taken before.
struct ChangeCase
{
    const char* label;
    std::function<void (const fs::path& bundle)> change;
    bool changed;
};

// gtest prints a parameter through a PrintTo it finds by lookup. Printing only the label keeps
// failure messages short, since the std::function member cannot be printed.
void PrintTo (const ChangeCase& c, std::ostream* os) { *os << c.label; }

class FingerprintChange : public testing::TestWithParam<ChangeCase> {};

TEST_P (FingerprintChange, TellsWhetherAScanWouldReadSomethingElse)
{
    const Sandbox sandbox;
    const auto bundle = copyFixture ("TapeEcho", sandbox / "Plug.vst3");
    // Both files are created so that every optional part the test relies on exists before the
    // change. The cases that remove or rewrite them then have something to act on.
    writeFile (bundle / "Contents/Resources/moduleinfo.json", "{}");
    writeFile (bundle / "Contents/Info.plist", "<plist/>");

    // Old times, as installed files have: a rewrite now gets a different time.
    for (const auto& path : brimvax::fingerprintPaths (bundle.string()))
        if (fs::exists (path))
            setModificationTime (path, 1500000000123);

    const auto before = brimvax::fingerprintOf ("VST3", bundle.string());
    ASSERT_TRUE (before.parts[Fingerprint::binary].has_value());
    // The binary part must be present, and binarySize must report the binary's real size on disk
    // as fingerprintPaths locates it.
    EXPECT_EQ (before.binarySize(), (juce::int64) fs::file_size (brimvax::fingerprintPaths (bundle.string())[Fingerprint::binary]));

    withFolderTimesKept (bundle, [&] { GetParam().change (bundle); });

    const auto after = brimvax::fingerprintOf ("VST3", bundle.string());
    // Whether the two fingerprints differ must match the case's expectation. Both texts are
    // printed on a mismatch, so the differing part can be seen.
    EXPECT_EQ (after != before, GetParam().changed) << before.toText() << "\n" << after.toText();
    // The fingerprint must survive a round trip through toText and fromText unchanged, because
    // that text form is what gets stored.
    EXPECT_EQ (Fingerprint::fromText (after.toText()), std::optional<Fingerprint> (after));
}

fs::path binaryOf (const fs::path& bundle)
{
    // The binary's path as fingerprintPaths computes it, so the cases change exactly the file the
    // fingerprint reads.
    return brimvax::fingerprintPaths (bundle.string())[Fingerprint::binary];
}

// Every case starts from the same prepared bundle. The final lambda names each instance after its
// label, so labels must stay unique and be valid test names.
INSTANTIATE_TEST_SUITE_P (Table, FingerprintChange, testing::Values (
    ChangeCase { "Untouched", [] (const fs::path&) {}, false },
    ChangeCase { "SameBinaryCopiedAndRenamedOverWithItsTimeSetBack", [] (const fs::path& bundle)
    {
        // Same bytes, same modification time, but a fresh file renamed over the old one. The case
        // expects a change, so the fingerprint tells files apart by something beyond their content
        // and time.
        const fs::path binary = binaryOf (bundle), fresh = binary.string() + ".new";
        const auto time = modificationOf (binary);
        fs::copy_file (binary, fresh);
        setModification (fresh, time);
        fs::rename (fresh, binary);
    }, true },
    ChangeCase { "OtherBinaryRenamedOver", [] (const fs::path& bundle)
    {
        const auto fresh = binaryOf (bundle).string() + ".new";
        // The Buses fixture's binary is taken from the folder with the same name as this binary's
        // parent, so other content replaces it in the matching architecture folder.
        fs::copy_file (fixtureBundle ("Buses") / "Contents" / binaryOf (bundle).parent_path().filename() / "Buses.so", fresh);
        fs::rename (fresh, binaryOf (bundle));
    }, true },
    ChangeCase { "ModuleInfoRewrittenInPlace", [] (const fs::path& bundle)
    {
        // The file is truncated and rewritten in place. Its time moves from the old time set above
        // to now, while its size changes from two bytes to two bytes.
        std::ofstream (bundle / "Contents/Resources/moduleinfo.json", std::ios::binary) << "[]";
    }, true },
    ChangeCase { "ModuleInfoAddedToContents", [] (const fs::path& bundle) { writeFile (bundle / "Contents/moduleinfo.json", "{}"); }, true },
    ChangeCase { "InfoPlistRemoved", [] (const fs::path& bundle) { fs::remove (bundle / "Contents/Info.plist"); }, true },
    ChangeCase { "BinaryRemoved", [] (const fs::path& bundle) { fs::remove (binaryOf (bundle)); }, true },
    ChangeCase { "OtherFileAddedDeepInside", [] (const fs::path& bundle) { writeFile (bundle / "Contents/Resources/a/b.txt", "x"); }, false }
), [] (const auto& info) { return std::string (info.param.label); });

TEST (Fingerprint, TextThatIsNotOneIsRefused)
{
    // Refused, in order: empty text, version 2, six and then eight parts after the version where
    // seven are read, a stamp with two numbers instead of three, a non-numeric number, and
    // trailing text after the last part.
    for (const auto* text : { "", "2 - - - - - - -", "1 - - - - - -", "1 - - - - - - - -", "1 1,2 - - - - - -", "1 x,1,1 - - - - - -",
                              "1 - - - - - - -x" })
        EXPECT_FALSE (Fingerprint::fromText (text).has_value()) << text;

    // The form that is accepted is version 1 and seven parts, each either "-" for absent or three
    // comma-separated integers. The integers may be large or negative.
    EXPECT_TRUE (Fingerprint::fromText ("1 - - - - - - -").has_value());
    EXPECT_TRUE (Fingerprint::fromText ("1 1700000000123456789,42,99 - - - - - -").has_value());
    EXPECT_TRUE (Fingerprint::fromText ("1 -86400000000000,42,99 - - - - - -").has_value()) << "a time before 1970";
}

struct DecisionCase
{
    const char* label;
    std::optional<brimvax::KnownEntry> known;
    bool sameFingerprint, retryFailed;
    brimvax::ScanDecision expected;
};

void PrintTo (const DecisionCase& c, std::ostream* os) { *os << c.label; }

class ScanDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P (ScanDecision, FromTheCacheAndTheBundleNow)
{
    // `now` has only its bundle part set. Every case compares a cached fingerprint against it.
    Fingerprint now;
    now.parts[Fingerprint::bundle] = brimvax::FileStamp { 1700000000000000001, 4096, 7 };

    auto known = GetParam().known;

    // An entry that has a fingerprint gets a copy of `now`. For the changed cases, the bundle
    // part's modifiedNs is then moved by one nanosecond, so the two fingerprints differ in that
    // single field. oldEntry has no fingerprint and keeps none.
    if (known && known->fingerprint)
    {
        known->fingerprint = now;

        if (! GetParam().sameFingerprint)
            known->fingerprint->parts[Fingerprint::bundle]->modifiedNs += 1;
    }

    EXPECT_EQ (brimvax::decideScan (known, now, GetParam().retryFailed), GetParam().expected);
}

const auto scan = brimvax::ScanDecision::scan;
const auto unchanged = brimvax::ScanDecision::unchanged;
// The second KnownEntry field is false for the found entry and true for the failed one. oldEntry
// has no fingerprint, like an entry read from a cache written without prints.
const brimvax::KnownEntry foundEntry { Fingerprint(), false }, failedEntry { Fingerprint(), true }, oldEntry { std::nullopt, false };

// The table's rule: scan unless the cached fingerprint equals the current one. A failed entry with
// the same fingerprint is also scanned when retrying, while a found one is not. An entry without a
// fingerprint is always scanned.
INSTANTIATE_TEST_SUITE_P (Table, ScanDecision, testing::Values (
    DecisionCase { "NotInTheCache",              std::nullopt, false, false, scan },
    DecisionCase { "NotInTheCacheRetrying",      std::nullopt, false, true,  scan },
    DecisionCase { "FoundSame",                  foundEntry,   true,  false, unchanged },
    DecisionCase { "FoundSameRetrying",          foundEntry,   true,  true,  unchanged },
    DecisionCase { "FoundChanged",               foundEntry,   false, false, scan },
    DecisionCase { "FailedSame",                 failedEntry,  true,  false, unchanged },
    DecisionCase { "FailedSameRetrying",         failedEntry,  true,  true,  scan },
    DecisionCase { "FailedChanged",              failedEntry,  false, false, scan },
    DecisionCase { "FromACacheWithoutPrints",    oldEntry,     false, false, scan }
), [] (const auto& info) { return std::string (info.param.label); });

// Three finished scans, as the writer records them.
struct ThreeScans
{
    ScanCache cache;
    std::vector<std::string> files { "/plugins/One.vst3", "/plugins/Two.vst3", "/plugins/Three.vst3" };

    // Each file gets one found description with uniqueId i+1 and a bundle stamp whose modifiedNs
    // is i. This gives every entry distinct text and a distinct fingerprint for the journal and
    // load tests.
    ThreeScans()
    {
        for (size_t i = 0; i < files.size(); ++i)
        {
            brimvax::ScanResult r;
            r.outcome = brimvax::ScanOutcome::found;
            juce::PluginDescription d;
            d.name = "Plug " + juce::String ((int) i);
            d.pluginFormatName = "VST3";
            d.fileOrIdentifier = files[i];
            d.uniqueId = (int) i + 1;
            r.descriptions = { d };
            Fingerprint f;
            f.parts[Fingerprint::bundle] = brimvax::FileStamp { (std::int64_t) i, 1, 2 };
            cache.record (files[i], f, std::move (r));
        }
    }

    // Each file's entry text, wrapped by journalRecord, in the order of `files`, which is the form
    // a writer appends to the journal.
    std::vector<std::string> records() const
    {
        std::vector<std::string> r;
        for (const auto& f : files)
            r.push_back (brimvax::journalRecord (cache.entryText (f)));
        return r;
    }
};

TEST (Journal, ATornLastRecordLosesOnlyThatRecord)
{
    const auto records = ThreeScans().records();
    const auto firstTwo = records[0] + records[1], all = firstTwo + records[2];

    // Every cut from the end of the second record up to one byte short of the full text keeps
    // exactly the first two records. wholeBytes stays at the length of those two, which is the
    // intact prefix.
    for (size_t cut = firstTwo.size(); cut < all.size(); ++cut)
    {
        const auto contents = brimvax::readJournalRecords (std::string_view (all).substr (0, cut));
        ASSERT_EQ (contents.payloads.size(), 2u) << "cut at " << cut;
        EXPECT_EQ (contents.wholeBytes, firstTwo.size());
    }

    EXPECT_EQ (brimvax::readJournalRecords (all).payloads.size(), 3u);
    // Trailing zero bytes after the last record are not read as a record, and the three whole
    // records before them are still returned.
    EXPECT_EQ (brimvax::readJournalRecords (all + std::string (512, '\0')).payloads.size(), 3u) << "a zero-filled tail";

    auto flipped = all;
    // Flipping the lowest bit of one byte in the middle of the third record makes that record
    // rejected as a whole, so records are checked and not only framed.
    flipped[firstTwo.size() + records[2].size() / 2] ^= 1;
    EXPECT_EQ (brimvax::readJournalRecords (flipped).payloads.size(), 2u) << "a changed byte in the last record";
}

TEST (Journal, LoadFoldsTheWholeRecordsInAndRemovesTheJournal)
{
    const ThreeScans scans;
    const auto records = scans.records();
    const auto all = records[0] + records[1] + records[2];

    // In the last record's header, in its payload, and just before its final newline.
    for (const size_t intoLast : { (size_t) 5, records[2].size() / 2, records[2].size() - 1, records[2].size() })
    {
        const Sandbox sandbox;
        const auto cacheFile = sandbox / "scan.xml";
        // Only the journal exists, named as the cache path plus ".journal", so load builds the
        // cache from the journal alone.
        writeFile (sandbox / "scan.xml.journal", all.substr (0, records[0].size() + records[1].size() + intoLast));

        std::string warning;
        const auto loaded = loadCache (cacheFile, warning);
        // A torn last record is dropped silently, with no warning.
        EXPECT_EQ (warning, "");
        const bool whole = intoLast == records[2].size();
        EXPECT_EQ (loaded.found.size(), whole ? 3u : 2u) << intoLast;
        EXPECT_EQ (loaded.fingerprints.size(), loaded.found.size());
        // Folding entries in keeps each fingerprint exactly as it was recorded.
        EXPECT_EQ (loaded.fingerprints.at (scans.files[1]), scans.cache.fingerprints.at (scans.files[1]));
        EXPECT_EQ (loaded.found.count (scans.files[2]), whole ? 1u : 0u);
        // Load deletes the journal once its records are folded in.
        EXPECT_FALSE (fs::exists (sandbox / "scan.xml.journal"));
        // Loading again, now with no journal, gives the same count. This shows load saved the
        // folded entries to the cache file before deleting the journal.
        EXPECT_EQ (loadCache (cacheFile, warning).found.size(), loaded.found.size()) << "saved";
    }
}

TEST (Journal, AppendingAfterATornRecordCutsItOff)
{
    const Sandbox sandbox;
    const auto path = (sandbox / "j").string();
    const auto records = ThreeScans().records();
    // The first record whole, followed by the first ten bytes of the second: a torn tail.
    writeFile (path, records[0] + records[1].substr (0, 10));

    brimvax::JournalFile journal;
    std::string error;
    // Opens the existing file. 0600 is the mode used if the journal has to be created.
    ASSERT_TRUE (journal.open (path, 0600, error)) << error;
    ASSERT_TRUE (journal.append (records[2], error)) << error;

    brimvax::JournalContents contents;
    ASSERT_TRUE (brimvax::readJournal (path, contents, error)) << error;
    EXPECT_EQ (contents.payloads.size(), 2u);
    // Only records 0 and 2 are read, and wholeBytes is their combined length. The torn bytes were
    // cut off before the append, not left between the two records.
    EXPECT_EQ (contents.wholeBytes, records[0].size() + records[2].size());
}

TEST (ScanCacheFile, KeysAndStreamsThatAreNotUtf8ComeBackExactly)
{
    const Sandbox sandbox;
    const juce::File file ((sandbox / "scan.xml").string());
    // The keys hold bytes that are not valid UTF-8, a literal percent sequence that must stay as
    // written, a lead byte with no continuation, and a tab and a control byte. Each must come back
    // byte for byte as a map key.
    const std::string badKey = "/plugins/Bad\xff\xfe\x80 %41 name.vst3", cutKey = "/plugins/Cut\xc3.vst3", controlKey = "/plugins/Tab\tand\x01.vst3";

    ScanCache cache;
    brimvax::ScanResult failed;
    failed.outcome = brimvax::ScanOutcome::crashed;
    // The detail holds a newline and an invalid byte.
    failed.detail = "ended by signal 11\n(\xff)";
    failed.signal = 11;
    failed.seconds = 0.25;
    // The explicit length of 11 keeps the embedded NUL and the bytes after it, which a C-string
    // constructor would drop.
    failed.stdoutText = std::string ("out\0put \xff\xfe", 11);
    // 4000 + 2 + 2000 bytes, with an incomplete multibyte sequence in the middle, so the tail kept
    // must be cut from a longer stream.
    failed.stderrText = std::string (4000, 'a') + "\xe2\x82" + std::string (2000, 'z');
    // A real fingerprint of the sandbox folder, not a default one, so its parts are written and
    // read back.
    cache.record (badKey, brimvax::fingerprintOf ("VST3", sandbox.path().string()), std::move (failed));

    brimvax::ScanResult found;
    found.outcome = brimvax::ScanOutcome::found;
    juce::PluginDescription d;
    d.name = "Cut";
    d.pluginFormatName = "VST3";
    // The description's path holds the replacement character encoded in UTF-8, while the key
    // itself keeps the raw lone byte.
    d.fileOrIdentifier = juce::String::fromUTF8 ("/plugins/Cut\xef\xbf\xbd.vst3");
    d.uniqueId = 5;
    found.descriptions = { d };
    // Copied, because `found` is recorded a second time below.
    cache.record (cutKey, Fingerprint(), brimvax::ScanResult (found));
    cache.record (controlKey, Fingerprint(), std::move (found));

    const auto& f = cache.failures.at (badKey);
    // Only cachedStreamBytes of stderr are kept. The last byte is 'z', so the kept part is the end
    // of the stream, not its start.
    EXPECT_EQ (f.stderrTail.size(), brimvax::cachedStreamBytes);
    EXPECT_EQ (f.stderrTail.back(), 'z');

    std::string error, warning;
    ASSERT_TRUE (cache.save (file, error)) << error;
    // Everything below must come back from the saved file exactly as it was recorded.
    const auto loaded = loadCache (file.getFullPathName().toStdString(), warning);

    ASSERT_EQ (loaded.failures.count (badKey), 1u);
    const auto& g = loaded.failures.at (badKey);
    EXPECT_EQ (g.detail, f.detail);
    EXPECT_EQ (g.signal, std::optional<int> (11));
    // Only a signal was recorded, so the exit status must read back as absent, not as zero.
    EXPECT_FALSE (g.exitStatus.has_value());
    EXPECT_DOUBLE_EQ (g.seconds, 0.25);
    EXPECT_EQ (g.stdoutTail, f.stdoutTail);
    EXPECT_EQ (g.stderrTail, f.stderrTail);
    EXPECT_EQ (loaded.fingerprints, cache.fingerprints);
    ASSERT_EQ (loaded.found.count (cutKey), 1u);
    ASSERT_EQ (loaded.found.count (controlKey), 1u);
    EXPECT_EQ (loaded.found.at (cutKey).front().name, "Cut");

    // The same through a journal record.
    ScanCache replayed;
    // The entry text is the journal's payload form. Replaying it must give the same values as the
    // file does.
    for (const auto& key : { badKey, cutKey, controlKey })
        ASSERT_TRUE (replayed.applyEntryText (cache.entryText (key)));
    EXPECT_EQ (replayed.failures.at (badKey).stdoutTail, f.stdoutTail);
    EXPECT_EQ (replayed.fingerprints, cache.fingerprints);
    EXPECT_EQ (replayed.found.count (cutKey), 1u);

    // The file is XML that JUCE reads, with no raw control characters or broken UTF-8 in it.
    const auto text = readAll (file.getFullPathName().toStdString());
    // The file itself is valid UTF-8 and holds no raw control byte, so every key and stream must
    // be escaped when written and restored when read.
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.c_str(), (int) text.size()));
    EXPECT_EQ (text.find ('\x01'), std::string::npos);
}

TEST (ScanCacheFile, FailureFactsComeBackAndACacheWithoutThemReadsThemAsUnknown)
{
    const Sandbox sandbox;
    const juce::File file ((sandbox / "scan.xml").string());
    const std::string key = "/plugins/Hang.vst3";

    ScanCache cache;
    brimvax::ScanResult failed;
    failed.outcome = brimvax::ScanOutcome::timedOut;
    failed.detail = "waiting in clock_nanosleep (called from Hang.so) while initialising \"Echo\", no answer within 3 s";
    // Six facts, two of them empty strings, to check that empty facts are stored and read back as
    // empty too.
    failed.facts = { "initialize", "", "Hang.so", "waitForever", "", "clock_nanosleep" };
    cache.record (key, Fingerprint(), brimvax::ScanResult (failed));

    std::string error, warning;
    ASSERT_TRUE (cache.save (file, error)) << error;
    // Facts must come back from the file and, below, from a journal entry's text.
    EXPECT_TRUE (loadCache (file.getFullPathName().toStdString(), warning).failures.at (key).facts == failed.facts);

    ScanCache replayed;
    ASSERT_TRUE (replayed.applyEntryText (cache.entryText (key)));
    EXPECT_TRUE (replayed.failures.at (key).facts == failed.facts);

    // Written before the call waited in was kept, then before any fact was: the rest is read.
    auto text = readAll (file.getFullPathName().toStdString());
    // Removes the first ` name="…"` found, from its leading space through the closing quote. For
    // example, in `<F a="xy"/>` with name a, at is 2, the quotes are at 5 and 8, and 7 characters
    // are erased, leaving `<F/>`.
    const auto withoutAttribute = [] (std::string t, const std::string& name)
    {
        const auto at = t.find (" " + name + "=\"");
        EXPECT_NE (at, std::string::npos) << name;
        t.erase (at, t.find ('"', t.find ('"', at) + 1) + 1 - at);
        return t;
    };

    // A file without waitingIn must load with that fact empty and every other fact and the detail
    // unchanged.
    text = withoutAttribute (text, "waitingIn");
    ASSERT_TRUE (file.replaceWithText (juce::String::fromUTF8 (text.c_str())));
    auto facts = failed.facts;
    facts.waitingIn.clear();
    auto older = loadCache (file.getFullPathName().toStdString(), warning);
    EXPECT_TRUE (older.failures.at (key).facts == facts);
    EXPECT_EQ (older.failures.at (key).detail, failed.detail);

    // Removing step, module and function as well leaves a file holding none of these attributes.
    for (const auto* name : { "step", "module", "function" })
        text = withoutAttribute (text, name);

    ASSERT_TRUE (file.replaceWithText (juce::String::fromUTF8 (text.c_str())));
    const auto oldest = loadCache (file.getFullPathName().toStdString(), warning);
    // Such a file still loads: facts read as the default FailureFacts, the outcome is still read,
    // and no warning is given.
    EXPECT_TRUE (oldest.failures.at (key).facts == brimvax::FailureFacts());
    EXPECT_EQ (oldest.failures.at (key).outcome, brimvax::ScanOutcome::timedOut);
    EXPECT_EQ (warning, "");
}

TEST (ScanCacheFile, KnownPluginListReadsItsDescriptions)
{
    const Sandbox sandbox;
    const juce::File file ((sandbox / "scan.xml").string());
    auto cache = ThreeScans().cache;
    brimvax::ScanResult failed;
    failed.outcome = brimvax::ScanOutcome::timedOut;
    cache.record ("/plugins/Slow.vst3", Fingerprint(), std::move (failed));

    std::string error;
    ASSERT_TRUE (cache.save (file, error)) << error;

    // The saved file parses as XML and has a KNOWNPLUGINS child that KnownPluginList can read
    // directly.
    const auto root = juce::XmlDocument::parse (file);
    ASSERT_NE (root, nullptr);
    ASSERT_NE (root->getChildByName ("KNOWNPLUGINS"), nullptr);

    juce::KnownPluginList list;
    list.recreateFromXml (*root->getChildByName ("KNOWNPLUGINS"));
    // Exactly the three found plug-ins. The timed-out Slow entry has no description and is not
    // among the types.
    ASSERT_EQ (list.getNumTypes(), 3);
    std::set<std::string> files;
    for (const auto& d : list.getTypes())
        files.insert (d.fileOrIdentifier.toStdString());
    EXPECT_EQ (files, (std::set<std::string> { "/plugins/One.vst3", "/plugins/Two.vst3", "/plugins/Three.vst3" }));
}

TEST (ScanCacheFile, SavingKeepsThePermissionBits)
{
    const Sandbox sandbox;
    const auto path = sandbox / "scan.xml";
    std::string error;

    // The first save creates the file. Each loop pass then saves over an existing file.
    ASSERT_TRUE (ThreeScans().cache.save (juce::File (path.string()), error)) << error;

    for (const auto mode : { 0600, 0640, 0664 })
    {
        ASSERT_EQ (chmod (path.c_str(), (mode_t) mode), 0);
        ASSERT_TRUE (ThreeScans().cache.save (juce::File (path.string()), error)) << error;
        // After a chmod and another save, the permission bits must be the ones set, so saving over
        // a file keeps its mode.
        EXPECT_EQ ((int) (fs::status (path).permissions() & fs::perms::all), mode);
    }
}

// What a run would write at a cache's path or its journal's when a symbolic link is there (put
// there after the run looked): refused, the link and the file it points to left as they were.
struct LinkCase
{
    // `label` names the case. `linkName` is the file name the link takes in the sandbox.
    // `targetExists` says whether the link's target is created first. `write` is the operation
    // that must refuse.
    const char* label;
    const char* linkName;
    bool targetExists;
    std::function<bool (const std::string& path, std::string& error)> write;
    const char* refusal;   // followed by " PATH: it is a symbolic link to TARGET"
};

void PrintTo (const LinkCase& c, std::ostream* os) { *os << c.label; }

class WritingAtALink : public testing::TestWithParam<LinkCase> {};

TEST_P (WritingAtALink, IsRefusedAndTouchesNeitherTheLinkNorItsTarget)
{
    const Sandbox sandbox;
    // The link takes the cache's or the journal's name, and its target sits beside it in the
    // sandbox.
    const auto target = sandbox / "elsewhere", link = sandbox / GetParam().linkName;

    if (GetParam().targetExists)
    {
        writeFile (target, "precious\n");
        // The target gets content and an unusual mode, so any write or chmod through the link
        // would show.
        fs::permissions (target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    fs::create_symlink (target, link);

    std::string error;
    EXPECT_FALSE (GetParam().write (link.string(), error));
    // The error must name the refusal, the link's path and the target it points to.
    EXPECT_NE (error.find (std::string (GetParam().refusal) + " " + link.string() + ": it is a symbolic link to " + target.string()), std::string::npos) << error;
    // An empty path is compared when the link is gone, so a removed link fails the check as well
    // as a changed one.
    EXPECT_EQ (fs::is_symlink (link) ? fs::read_symlink (link) : fs::path(), target) << "the link is left as it was";

    if (GetParam().targetExists)
    {
        EXPECT_EQ (readAll (target), "precious\n");
        EXPECT_EQ (fs::status (target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    else
    {
        // symlink_status is used so that a link created at the target's place also counts as the
        // target being created.
        EXPECT_FALSE (fs::exists (fs::symlink_status (target))) << "the link's target was created";
    }
}

// Returns only whether open succeeded. 0644 is the mode it would create the journal with.
const auto openJournal = [] (const std::string& path, std::string& error) { brimvax::JournalFile journal; return journal.open (path, 0644, error); };
// Saves the three scans' cache at the given path, as a run would.
const auto saveCache = [] (const std::string& path, std::string& error) { return ThreeScans().cache.save (juce::File (path), error); };

INSTANTIATE_TEST_SUITE_P (Table, WritingAtALink, testing::Values (
    LinkCase { "JournalLinkedToAFile", "scan.xml.journal", true, openJournal, "cannot write the journal" },
    LinkCase { "JournalLinkedToNothing", "scan.xml.journal", false, openJournal, "cannot write the journal" },
    LinkCase { "CacheLinkedToAFile", "scan.xml", true, saveCache, "cannot write the cache" },
    LinkCase { "CacheLinkedToNothing", "scan.xml", false, saveCache, "cannot write the cache" }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace

TEST (ScanCacheFile, ForgettingWhatIsGoneKeepsWhatIsThereAndWaitsForNoRun)
{
    const Sandbox sandbox;
    const auto cacheFile = juce::File ((sandbox / "scan.xml").string());
    ThreeScans scans;
    const auto there = (sandbox / "There.vst3").string();
    fs::create_directories (there);
    // The second file's fingerprint and descriptions are reused for `there`, a bundle folder that
    // really exists in the sandbox, with a scan time of 1.25 s.
    auto cache = scans.cache;
    cache.forget (scans.files[0]);
    cache.record (there, scans.cache.fingerprints.at (scans.files[1]), [&]
    {
        brimvax::ScanResult r;
        r.outcome = brimvax::ScanOutcome::found;
        r.seconds = 1.25;
        r.descriptions = scans.cache.found.at (scans.files[1]);
        return r;
    }());
    std::string error, warning;
    ASSERT_TRUE (cache.save (cacheFile, error)) << error;

    // When it was scanned and how long it took come back from the file.
    const auto loaded = loadCache (sandbox / "scan.xml", warning);
    const auto timing = loaded.timingOfFound (there);
    ASSERT_NE (timing, nullptr);
    EXPECT_EQ (timing->seconds, 1.25);
    // The scan time and duration must both survive a save and a load.
    EXPECT_EQ (timing->scannedAt, cache.timingOfFound (there)->scannedAt);

    // `there` exists. The two /plugins paths are expected to be absent on the test machine. The
    // last path was never cached, so it is not counted as forgotten.
    const std::vector<std::string> asked { there, scans.files[1], scans.files[2], "/nowhere/Unknown.vst3" };

    {
        // While another CacheLock holds the cache, forgetGone returns nothing with an error at
        // once, instead of waiting for the lock.
        const brimvax::CacheLock otherRun (cacheFile);
        ASSERT_TRUE (otherRun.isHeld());
        EXPECT_FALSE (ScanCache::forgetGone (cacheFile, asked, error).has_value());
        EXPECT_NE (error.find ("is using the cache"), std::string::npos) << error;
    }

    const auto forgotten = ScanCache::forgetGone (cacheFile, asked, error);
    ASSERT_TRUE (forgotten.has_value()) << error;
    // Two entries are forgotten: files[1] and files[2], whose paths do not exist. files[0] was
    // already forgotten, and the unknown path was never cached.
    EXPECT_EQ (*forgotten, 2u);
    const auto after = loadCache (sandbox / "scan.xml", warning);
    EXPECT_EQ (after.found.size(), 1u);
    EXPECT_EQ (after.found.count (there), 1u);
    // Its fingerprint goes with each forgotten entry, so only `there` keeps one.
    EXPECT_EQ (after.fingerprints.size(), 1u);
}
