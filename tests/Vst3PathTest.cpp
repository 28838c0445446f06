// What the VST3 format accepts as a plug-in path, and how it reports the path.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

// Every demo bundle is stamped with this modification time, and the expected report is built with
// the same value, so fileTime has to match.
constexpr std::int64_t bundleTime = 1650000000000;

// One row of the table: how to lay out the files, and whether scanning the resulting path should
// report the demo plug-ins.
struct PathCase
{
    const char* label;
    // Lays out the files and returns the path argument; may set the working directory.
    std::function<std::string (const Sandbox&, RunOptions&)> arrange;
    // When false, the scanner must exit with status 3 and print nothing on either stream, and
    // reportedFile is not used.
    bool found;
    // The file attribute expected in the report, relative to the sandbox.
    const char* reportedFile = "";
};

// Lets gtest print a parameter by its label.
void PrintTo (const PathCase& c, std::ostream* os) { *os << c.label; }

class Vst3Path : public testing::TestWithParam<PathCase> {};

TEST_P (Vst3Path, IsAcceptedOrYieldsNothing)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    RunOptions options;
    // arrange runs before the scanner starts, so the files already exist and any working directory
    // is already set in options.
    const auto path = c.arrange (sandbox, options);

    const auto outcome = runScanner ({ "VST3", path }, options);

    if (c.found)
    {
        // The expected file is the sandbox joined with reportedFile, so a relative or symlinked
        // input is checked against the path the case names, such as links/TapeEcho.vst3 rather
        // than real/TapeEcho.vst3.
        EXPECT_TRUE (isReportOf (outcome, demoPlugins ((sandbox / c.reportedFile).string(), bundleTime)));
    }
    else
    {
        // A rejected path must give status 3, and the whole outcome is printed if it does not.
        EXPECT_EQ (outcome.status, 3) << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, "");
    }
}

// Copies the TapeEcho fixture to name inside the sandbox, stamps bundleTime on it and returns its
// path as a string.
std::string demoAt (const Sandbox& sandbox, const std::string& name)
{
    const auto bundle = copyFixture ("TapeEcho", sandbox / name);
    setModificationTime (bundle, bundleTime);
    return bundle.string();
}

// The last argument names each test after its label, so every label must be unique and valid as a
// gtest name.
INSTANTIATE_TEST_SUITE_P (Table, Vst3Path, testing::Values (
    PathCase { "Plain",
               [] (const Sandbox& s, RunOptions&) { return demoAt (s, "TapeEcho.vst3"); },
               true, "TapeEcho.vst3" },
    PathCase { "UpperCaseExtension",
               [] (const Sandbox& s, RunOptions&) { return demoAt (s, "TapeEcho.VST3"); },
               true, "TapeEcho.VST3" },
    PathCase { "RelativePathReportedAbsolute",
               [] (const Sandbox& s, RunOptions& o) { demoAt (s, "TapeEcho.vst3"); o.workingDirectory = s.path().string(); return std::string ("TapeEcho.vst3"); },
               true, "TapeEcho.vst3" },
    PathCase { "SymbolicLinkFollowed",
               [] (const Sandbox& s, RunOptions&)
               {
                   const auto target = demoAt (s, "real/TapeEcho.vst3");
                   fs::create_directories (s / "links");
                   // The link sits in links/ and the bundle in real/, and the report is expected
                   // to give the link's path, not the target's.
                   fs::create_directory_symlink (target, s / "links/TapeEcho.vst3");
                   return (s / "links/TapeEcho.vst3").string();
               },
               true, "links/TapeEcho.vst3" },
    PathCase { "TrailingSlash",
               [] (const Sandbox& s, RunOptions&) { return demoAt (s, "TapeEcho.vst3") + "/"; },
               false },
    PathCase { "MissingPath",
               [] (const Sandbox& s, RunOptions&) { return (s / "Missing.vst3").string(); },
               false },
    PathCase { "OtherExtension",
               [] (const Sandbox& s, RunOptions&)
               {
                   const auto bundle = demoAt (s, "TapeEcho.vst3");
                   // The bundle is complete before the rename, so only the changed extension
                   // causes the rejection.
                   fs::rename (bundle, s / "TapeEcho.vst2");
                   return (s / "TapeEcho.vst2").string();
               },
               false },
    PathCase { "PlainFileWithTheExtension",
               [] (const Sandbox& s, RunOptions&) { writeFile (s / "Plug.vst3", "not a module"); return (s / "Plug.vst3").string(); },
               false },
    PathCase { "BundleWithoutBinary",
               [] (const Sandbox& s, RunOptions&) { return makeEmptyBundle (s / "Empty.vst3").string(); },
               false },
    PathCase { "BinaryNamedAfterAnotherBundle",
               [] (const Sandbox& s, RunOptions&)
               {
                   const auto bundle = demoAt (s, "TapeEcho.vst3");
                   // Only the folder is renamed, so its contents still come from TapeEcho and no
                   // longer match the bundle's new name.
                   fs::rename (bundle, s / "Renamed.vst3");
                   return (s / "Renamed.vst3").string();
               },
               false }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace
