// A stop at every stage of a run (the walk of the folders, the plan, the probe, the scans), and
// what a save killed before its rename leaves, removed by the next run.

#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include <sys/stat.h>

namespace
{

// A tree of `wide` x `wide` empty folders, with one bundle at its end.
void makeTree (const fs::path& root, int wide)
{
    for (int i = 0; i < wide; ++i)
    {
        const auto folder = root / ("f" + std::to_string (i));
        fs::create_directories (folder);

        for (int j = 0; j < wide; ++j)
            mkdir ((folder / ("g" + std::to_string (j))).c_str(), 0755);
    }

    copyFixture ("TapeEcho", root / "zz/Echo.vst3");
}

// A folder in memory where there is one (a tree of many folders is made and removed in a
// fraction of the time a disk takes), removed with what it holds.
struct TreeFolder
{
    TreeFolder()
    {
        std::string pattern = (fs::is_directory ("/dev/shm") ? fs::path ("/dev/shm") : fs::temp_directory_path()) / "brimvax-tree-XXXXXX";

        if (mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("mkdtemp failed");

        root = pattern;
    }

    ~TreeFolder()
    {
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }

    fs::path root;
};

TEST (Stop, EndsAWalkOfABigTreeAtOnce)
{
    Library library;
    TreeFolder tree;
    makeTree (tree.root, 200);

    const auto whole = brimvax::findVst3Bundles ({ tree.root.string() });
    ASSERT_EQ (whole.bundles.size(), 1u);
    EXPECT_FALSE (whole.stopped);

    const std::atomic<bool> stopped { true };
    const auto none = brimvax::findVst3Bundles ({ tree.root.string() }, &stopped);
    EXPECT_TRUE (none.stopped);
    EXPECT_TRUE (none.bundles.empty());

    // brimvax-scan, stopped as it begins its walk (the cache's lock is taken just before): the
    // walk goes in name order, so a walk that ended at the stop never reached the bundle at its
    // end. (How soon after the signal it ends is measured by bench/run.)
    for (const int signalNumber : { SIGINT, SIGTERM })
    {
        fs::remove (library.cache.string() + ".lock");
        const auto err = library.sandbox / "err";
        Running run ({ "--cache", library.cache.string(), "--scanner", SCANNER_PATH, tree.root.string() }, err);
        ASSERT_TRUE (eventually ([&] { return fs::exists (library.cache.string() + ".lock"); }));
        EXPECT_EQ (run.stop (signalNumber), 130);
        EXPECT_NE (readFile (err).find ("VST3: 0 bundles (0 scanned, 0 unchanged)"), std::string::npos) << readFile (err);
        EXPECT_FALSE (fs::exists (library.cache)) << "nothing was scanned: nothing to keep";
    }
}

TEST (Stop, EndsAPlanBeforeItsFingerprints)
{
    Library library;
    library.add ("TapeEcho");
    brimvax::ScanCache cache;
    const auto found = brimvax::findVst3Bundles ({ library.folder.string() });
    ASSERT_EQ (found.bundles.size(), 1u);

    const std::atomic<bool> stopped { true };
    const auto plan = brimvax::planScans (cache, found, "VST3", brimvax::PlanRule::all, 1, &stopped);
    EXPECT_TRUE (plan.stopped);
    EXPECT_TRUE (plan.toScan.empty());

    EXPECT_EQ (brimvax::planScans (cache, found, "VST3", brimvax::PlanRule::all, 1).toScan.size(), 1u);
}

TEST (Stop, EndsASaveWithoutTouchingTheCacheFile)
{
    Sandbox sandbox;
    const auto file = sandbox / "scan.xml";
    brimvax::ScanCache cache;
    brimvax::ScanResult failure;
    failure.outcome = brimvax::ScanOutcome::crashed;

    for (int i = 0; i < 2000; ++i)
        cache.record ("/p/B" + std::to_string (i) + ".vst3", brimvax::Fingerprint(), brimvax::ScanResult (failure));

    writeFile (file, "the cache as it was");
    const std::atomic<bool> stopped { true }, going { false };
    std::string error;
    EXPECT_FALSE (cache.save (juce::File (file.string()), error, &stopped));
    EXPECT_TRUE (error.empty()) << error;
    EXPECT_EQ (readFile (file), "the cache as it was");
    EXPECT_EQ (std::distance (fs::directory_iterator (sandbox.path()), fs::directory_iterator()), 1) << "no temporary file left";

    EXPECT_TRUE (cache.save (juce::File (file.string()), error, &going)) << error;
    EXPECT_NE (readFile (file).find ("B1999.vst3"), std::string::npos);
}

TEST (Stop, TheNextRunRemovesWhatAKilledSaveLeftOfItsOwnFilesOnly)
{
    Library library;
    library.add ("TapeEcho");
    const auto folder = library.cache.parent_path();
    fs::create_directories (folder);
    const auto at = [&] (const std::string& name) { return folder / name; };

    const std::vector<std::string> leftovers { "scan.xml.tmp-0123456789abcdef", "scan.xml.disabled.tmp-00000000ffffffff" };
    const std::vector<std::string> others { "scan.xml.tmp-0123456789abcdeg", "scan.xml.tmp-0123456789abcdef0", "scan.xml.tmp-0123456789abcde",
                                            "other.xml.tmp-0123456789abcdef", "scan.xml.tmp-0123456789ABCDEF", "scan.xml.journal.tmp-0123456789abcdef",
                                            "scan.xml.disabled.tmp-1111111111111111" /* a save of the states under way */ };

    for (const auto& name : leftovers)
        writeFile (at (name), "<?xml version=\"1.0\"?>\n<BRIMVAXSCANCACHE");

    for (const auto& name : others)
        writeFile (at (name), "someone else's");

    // The states file is saved without the cache's lock: only a leftover a minute old is its own.
    setModificationTime (at (leftovers[1]), (millisecondsNow() / 1000 - 120) * 1000);
    fs::create_directory (at ("scan.xml.tmp-00000000000000aa"));                                  // a folder: not made by a save
    fs::create_symlink (at (others[0]), at ("scan.xml.tmp-00000000000000bb"));                     // a link: not made by a save

    const auto outcome = library.scan();
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    for (const auto& name : leftovers)
        EXPECT_FALSE (fs::exists (at (name))) << name;

    for (const auto& name : others)
        EXPECT_TRUE (fs::exists (at (name))) << name;

    EXPECT_TRUE (fs::is_directory (at ("scan.xml.tmp-00000000000000aa")));
    EXPECT_TRUE (fs::is_symlink (at ("scan.xml.tmp-00000000000000bb")));
    EXPECT_TRUE (fs::exists (library.cache));
}

} // namespace
