// Finding the bundles: the per-user folder, one entry per bundle whatever path reached it, and a
// folder that is not there (an unplugged drive), in-process and through brimvax-scan.

#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <unistd.h>   // environ

namespace
{

std::set<std::string> filesOf (const JsonValue& result)
{
    std::set<std::string> files;

    for (const auto& p : result["plugins"].array)
        files.insert (p["file"].string);

    for (const auto& f : result["failures"].array)
        files.insert (f["file"].string);

    return files;
}

// A copy of the test's environment with HOME replaced.
std::vector<std::string> environmentWithHome (const fs::path& home)
{
    std::vector<std::string> environment { "HOME=" + home.string() };

    for (char** e = environ; *e != nullptr; ++e)
        if (std::string (*e).rfind ("HOME=", 0) != 0)
            environment.emplace_back (*e);

    return environment;
}

std::vector<std::string> scanArgs (const Library& library, std::vector<std::string> paths)
{
    std::vector<std::string> args { "--json", "--cache", library.cache.string(), "--scanner", SCANNER_PATH };
    args.insert (args.end(), paths.begin(), paths.end());
    return args;
}

std::string realPath (const fs::path& p)
{
    return fs::canonical (p).string();
}

TEST (Discovery, AFolderNamedLikeABundleWithoutContentsIsSearched)
{
    Sandbox sandbox;
    const auto user = sandbox / "home/.vst3";
    copyFixture ("TapeEcho", user / "Echo.vst3");
    copyFixture ("TapeEcho", user / "Vendor/Nested.vst3");
    copyFixture ("TapeEcho", user / "Pack.vst3/Inner.vst3");     // a folder of bundles with a bundle's name
    fs::create_directories (user / "Empty.vst3");
    writeFile (user / "File.vst3", "not a bundle folder");             // a file is given to the scanner, which says why

    const std::set<std::string> bundles { realPath (user / "Echo.vst3"), realPath (user / "File.vst3"),
                                          realPath (user / "Pack.vst3/Inner.vst3"), realPath (user / "Vendor/Nested.vst3") };

    for (const auto& paths : { std::vector<std::string> { user.string() }, std::vector<std::string> { (user / "Pack.vst3").string(), user.string() } })
    {
        const auto found = brimvax::findVst3Bundles (paths);
        EXPECT_EQ (std::set<std::string> (found.bundles.begin(), found.bundles.end()), bundles);
        EXPECT_TRUE (found.usageError.empty()) << found.usageError;

        // Met in a folder, the one that holds no bundle is a broken bundle, and said so once.
        EXPECT_EQ (found.warnings, std::vector<std::string> { (user / "Empty.vst3").string() + " is not a bundle: it has no Contents folder, and holds none" });
    }

    // Given on its own, a folder with a bundle's name that holds none says so.
    const auto empty = brimvax::findVst3Bundles ({ (user / "Empty.vst3").string() });
    EXPECT_TRUE (empty.bundles.empty());
    ASSERT_EQ (empty.warnings.size(), 1u);
    EXPECT_NE (empty.warnings[0].find ("is not a bundle (it has no Contents folder)"), std::string::npos) << empty.warnings[0];

    // An LV2 folder given on its own with a bundle's name says what it lacks: a manifest.ttl, or
    // one that is a regular file (a pipe is not read: it would block).
    fs::create_directories (user / "NoManifest.lv2");
    fs::create_directories (user / "PipedManifest.lv2");
    ASSERT_EQ (mkfifo ((user / "PipedManifest.lv2/manifest.ttl").c_str(), 0600), 0);

    for (const auto& [name, why] : { std::pair { "NoManifest.lv2", "it has no manifest.ttl" },
                                     std::pair { "PipedManifest.lv2", "its manifest.ttl is not a regular file" } })
    {
        const auto lv2 = brimvax::findBundles ("LV2", { (user / name).string() });
        EXPECT_TRUE (lv2.bundles.empty()) << name;
        ASSERT_EQ (lv2.warnings.size(), 1u) << name;
        EXPECT_NE (lv2.warnings[0].find (std::string ("is not a bundle (") + why + ")"), std::string::npos) << lv2.warnings[0];
    }

    // The diagnosis takes the same names for bundle names.
    for (const auto& [name, isBundleName] : { std::pair { ".vst3", false }, { "A.vst3", true }, { "A.VST3", true }, { "vst3", false }, { "A.vst", false } })
    {
        EXPECT_EQ (brimvax::hasVst3BundleName (name), isBundleName) << name;
        EXPECT_EQ (brimvax::readBundleLayout ((sandbox / name).string()).hasVst3Name, isBundleName) << name;
    }
}

TEST (Discovery, BundlesInThePerUserFolderAreFoundByDefaultAndWhenGiven)
{
    Library library;
    const auto home = library.sandbox / "home";
    copyFixture ("TapeEcho", home / ".vst3/Echo.vst3");
    copyFixture ("Buses", home / ".vst3/Vendor/Buses.vst3");
    RunOptions options;
    options.environment = environmentWithHome (home);

    for (const auto& paths : { std::vector<std::string> {}, std::vector<std::string> { (home / ".vst3").string() } })
    {
        fs::remove (library.cache);
        const auto outcome = runProgram (tool, scanArgs (library, paths), options);
        ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto result = resultOf (outcome);

        std::set<std::string> inHome;

        for (const auto& file : filesOf (result))
            if (file.rfind (realPath (home), 0) == 0)
                inHome.insert (file);

        EXPECT_EQ (inHome, (std::set<std::string> { realPath (home / ".vst3/Echo.vst3"), realPath (home / ".vst3/Vendor/Buses.vst3") }))
            << testing::PrintToString (outcome);
        EXPECT_TRUE (failureOutcomes (result).empty()) << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.err.find ("does not end in .vst3"), std::string::npos) << outcome.err;
    }
}

TEST (Discovery, OneBundleIsOneEntryWhateverPathReachedIt)
{
    Library library;
    const auto bundle = library.add ("TapeEcho", "Echo");
    fs::create_directory_symlink (library.folder, library.sandbox / "link");
    fs::create_directory_symlink (bundle, library.folder / "Alias.vst3");
    fs::create_directories (library.sandbox / "other");

    const std::vector<std::string> paths { library.folder.string(), (library.sandbox / "link").string(),
                                           (library.sandbox / "other/../plugins/Echo.vst3").string(), "../plugins/./Echo.vst3/",
                                           (library.sandbox / "link/Alias.vst3").string() };

    // In-process: one spelling.
    const auto before = fs::current_path();
    fs::current_path (library.sandbox / "other");
    const auto found = brimvax::findVst3Bundles (paths);
    fs::current_path (before);
    EXPECT_EQ (found.bundles, std::vector<std::string> { realPath (bundle) });

    // Through the tool: one entry in the JSON and in the cache.
    RunOptions options;
    options.workingDirectory = (library.sandbox / "other").string();
    const auto outcome = runProgram (tool, scanArgs (library, paths), options);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto result = resultOf (outcome);
    EXPECT_EQ (filesOf (result), std::set<std::string> { realPath (bundle) });
    EXPECT_EQ (result["plugins"].array.size(), 2u) << "TapeEcho's two types, once each";

    const auto cache = readFile (library.cache);
    size_t fingerprints = 0;

    for (size_t at = 0; (at = cache.find ("<FINGERPRINT ", at)) != std::string::npos; ++at)
        ++fingerprints;

    EXPECT_EQ (fingerprints, 1u) << cache;
}

TEST (Discovery, AFolderThatIsNotThereKeepsItsPlugInsAndNothingIsScannedWhenItIsBackUnchanged)
{
    Library library;
    const auto drive = library.sandbox / "drive/VST3";
    copyFixture ("TapeEcho", drive / "Echo.vst3");
    copyFixture ("Buses", drive / "Vendor/Buses.vst3");
    const auto gone = library.add ("TapeEcho", "Removed");
    library.add ("Buses", "Local");
    const std::vector<std::string> paths { drive.string(), library.folder.string() };
    const auto all = [&] (const std::vector<std::string>& more)
    {
        auto args = scanArgs (library, paths);
        args.insert (args.begin(), more.begin(), more.end());
        return runProgram (tool, args);
    };

    auto outcome = all ({});
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (resultOf (outcome)["scanned"].number, 4);

    // The drive is unplugged, and a bundle is removed from a folder that is there.
    fs::rename (library.sandbox / "drive", library.sandbox / "drive-away");
    fs::remove_all (gone);
    outcome = all ({ "--all" });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.err.find (drive.string() + " is not there: what the cache knows of its 2 bundles is kept"), std::string::npos) << outcome.err;
    EXPECT_EQ (filesOf (resultOf (outcome)), (std::set<std::string> { realPath (library.folder / "Local.vst3"),
                                                                       library.sandbox.path().string() + "/drive/VST3/Echo.vst3",
                                                                       library.sandbox.path().string() + "/drive/VST3/Vendor/Buses.vst3" }))
        << "the removed bundle is forgotten, the unplugged ones kept";

    // Back where it was, unchanged: nothing is scanned again.
    fs::rename (library.sandbox / "drive-away", library.sandbox / "drive");
    outcome = all ({});
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (resultOf (outcome)["scanned"].number, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (resultOf (outcome)["skipped"].number, 3);
    EXPECT_EQ (outcome.err.find ("is not there"), std::string::npos) << outcome.err;

    // The same for a standard folder: the per-user one, gone and back.
    const auto home = library.sandbox / "home";
    copyFixture ("TapeEcho", home / ".vst3/Echo.vst3");
    RunOptions options;
    options.environment = environmentWithHome (home);
    const auto standard = [&] { return runProgram (tool, scanArgs (library, {}), options); };
    EXPECT_EQ (resultOf (standard())["scanned"].number, 1);
    fs::rename (home / ".vst3", home / "away");
    outcome = standard();
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.err.find ((home / ".vst3").string() + " is not there: what the cache knows of its 1 bundle is kept"), std::string::npos) << outcome.err;
    fs::rename (home / "away", home / ".vst3");
    outcome = standard();
    EXPECT_EQ (resultOf (outcome)["scanned"].number, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (resultOf (outcome)["skipped"].number, 1);

    // A path given that nothing is known in is still a mistake in the command line.
    outcome = runProgram (tool, scanArgs (library, { (library.sandbox / "no-such-folder").string() }));
    EXPECT_EQ (outcome.status, 1) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.err.find ("no such bundle or folder"), std::string::npos) << outcome.err;
}

} // namespace
