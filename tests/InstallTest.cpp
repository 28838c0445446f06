// `cmake --install` into a new prefix: what lands where, and the installed brimvax-scan finding
// the installed scanner on its own.

#include "Bundles.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

TEST (Install, InstalledToolFindsItsScannerAndScans)
{
    Sandbox sandbox;
    const auto prefix = sandbox / "prefix";
    const auto install = runProgram (CMAKE_COMMAND, { "--install", BUILD_DIR, "--prefix", prefix.string() });
    ASSERT_EQ (install.status, 0) << install.err;

    for (const auto* file : { "bin/brimvax-scan", "lib/brimvax/Brimvax_Scanner", "lib/brimvax/brimvax-format-scanner",
                              "lib/brimvax/brimvax-diagnose", "lib/brimvax/brimvax-plugin-check", "share/man/man1/brimvax-scan.1.gz",
                              "share/brimvax/modules/brimvax_plugin_scanning/brimvax_plugin_scanning.h",
                              "share/brimvax/modules/brimvax_plugin_scanning/brimvax_plugin_scanning.cpp",
                              "share/doc/brimvax-scanner/README.md", "share/doc/brimvax-scanner/LICENSE",
                              "share/doc/brimvax-scanner/docs/reasons.md", "share/doc/brimvax-scanner/docs/check.md", "share/doc/brimvax-scanner/docs/plugin-manager.png",
                              "bin/brimvax-plugins", "share/man/man1/brimvax-plugins.1.gz", "share/applications/brimvax-plugins.desktop",
                              "share/icons/hicolor/scalable/apps/brimvax-plugins.svg",
                              "share/brimvax/modules/brimvax_plugin_manager/brimvax_plugin_manager.h" })
        EXPECT_TRUE (fs::is_regular_file (prefix / file)) << file;

    // The Debian files go into the package only.
    EXPECT_FALSE (fs::exists (prefix / "share/doc/brimvax-scanner/copyright"));

    // The installed format scanner describes a LADSPA library.
    const auto library = (fs::path (FIXTURE_DIR) / "ladspa/TwoPlugins.so").string();
    const auto described = runProgram ((prefix / "lib/brimvax/brimvax-format-scanner").string(), { "LADSPA", library });
    EXPECT_EQ (described.status, 0) << described.err;
    EXPECT_NE (described.out.find ("<PluginList path=\"" + library + "\">"), std::string::npos) << described.out;

    copyFixture ("TapeEcho", sandbox / "plugins/TapeEcho.vst3");
    const auto scan = runProgram ((prefix / "bin/brimvax-scan").string(),
                                  { "--json", "--cache", (sandbox / "cache.xml").string(), (sandbox / "plugins").string() });
    EXPECT_EQ (scan.status, 0) << scan.err;
    EXPECT_NE (scan.out.find ("\"manufacturer\": \"Lantern & Reed Audio\""), std::string::npos) << scan.out;

    // Started by name from the PATH, from another folder, as a user starts it.
    RunOptions fromPath;
    fromPath.environment = std::vector<std::string> { "PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin", "HOME=" + sandbox.path().string() };
    const auto byName = runProgram ("/bin/sh", { "-c", "cd / && exec brimvax-scan --json --cache \"$0\" \"$1\"",
                                                 (sandbox / "cache2.xml").string(), (sandbox / "plugins").string() }, fromPath);
    EXPECT_EQ (byName.status, 0) << byName.err;
    EXPECT_NE (byName.out.find ("\"manufacturer\": \"Lantern & Reed Audio\""), std::string::npos) << byName.out;
}

} // namespace
