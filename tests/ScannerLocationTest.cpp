// Where brimvax-scan looks for the scanner when it is not told: in build trees and installed trees.

#include "Bundles.h"
#include "ScannerLocation.h"

#include <gtest/gtest.h>

namespace
{

// One layout: the files to create, the tool path passed in and the scanner path expected, all
// under the sandbox.
struct LocationCase
{
    const char* name;
    std::vector<std::string> scanners;   // the scanner files that exist, under the sandbox
    const char* tool;                    // the tool as it is started
    const char* expected;                // the scanner it uses
    // The format-scanner cases pass another name and expect the same search.
    const char* scannerName = "Brimvax_Scanner";
};

TEST (ScannerLocation, BesideTheToolThenInTheInstalledTree)
{
    // The table expects the scanner beside the tool first, then in lib/brimvax beside the tool's
    // bin folder, and the path beside the tool when neither exists.
    const LocationCase cases[] {
        { "build tree", { "build/bin/Brimvax_Scanner" }, "build/bin/brimvax-scan", "build/bin/Brimvax_Scanner" },
        { "installed tree", { "usr/lib/brimvax/Brimvax_Scanner" }, "usr/bin/brimvax-scan", "usr/lib/brimvax/Brimvax_Scanner" },
        { "both", { "p/bin/Brimvax_Scanner", "p/lib/brimvax/Brimvax_Scanner" }, "p/bin/brimvax-scan", "p/bin/Brimvax_Scanner" },
        { "neither", {}, "q/bin/brimvax-scan", "q/bin/Brimvax_Scanner" },
        { "linked tool", { "opt/lib/brimvax/Brimvax_Scanner" }, "link/brimvax-scan", "opt/lib/brimvax/Brimvax_Scanner" },
        { "format scanner, build tree", { "build/bin/brimvax-format-scanner" }, "build/bin/brimvax-scan",
          "build/bin/brimvax-format-scanner", "brimvax-format-scanner" },
        { "format scanner, installed tree", { "usr/lib/brimvax/Brimvax_Scanner", "usr/lib/brimvax/brimvax-format-scanner" },
          "usr/bin/brimvax-scan", "usr/lib/brimvax/brimvax-format-scanner", "brimvax-format-scanner" },
    };

    for (const auto& c : cases)
    {
        Sandbox sandbox;
        for (const auto& s : c.scanners)
            writeFile (sandbox / s, "");
        // Each sandbox also holds a real tool in opt/bin and a link to it, so the linked-tool case
        // expects the link to be followed before lib/brimvax is looked at.
        writeFile (sandbox / "opt/bin/brimvax-scan", "");
        fs::create_directories (sandbox / "link");
        fs::create_symlink (sandbox / "opt/bin/brimvax-scan", sandbox / "link/brimvax-scan");

        const auto found = defaultScannerFor (juce::File ((sandbox / c.tool).string()), c.scannerName);
        // The case name is printed with a mismatch to show which row failed.
        EXPECT_EQ (found.getFullPathName().toStdString(), (sandbox / c.expected).string()) << c.name;
    }
}

} // namespace
