// The worked example of the report: the demo plug-in installed where a Mac keeps VST3 plug-ins,
// checked byte for byte.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

const std::string workedExample =
    "---BRIMVAX_SCANNER_RESULT_START---\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "\r\n"
    "<PluginList>\r\n"
    "  <PLUGIN name=\"Tape &#201;cho\" format=\"VST3\" category=\"Fx|Delay\" manufacturer=\"Lantern &amp; Reed Audio\"\r\n"
    "          version=\"1.4.2\" file=\"/Library/Audio/Plug-Ins/VST3/TapeEcho.vst3\"\r\n"
    "          uniqueId=\"59f088c5\" isInstrument=\"0\" fileTime=\"18bcfe56800\" infoUpdateTime=\"19000c79c00\"\r\n"
    "          numInputs=\"2\" numOutputs=\"2\" isShell=\"0\" hasARAExtension=\"0\"\r\n"
    "          uid=\"acefac7a\"/>\r\n"
    "  <PLUGIN name=\"Tape &#201;cho Mono\" format=\"VST3\" category=\"Fx|Delay\"\r\n"
    "          manufacturer=\"Lantern &amp; Reed Audio\" version=\"1.4.2\" file=\"/Library/Audio/Plug-Ins/VST3/TapeEcho.vst3\"\r\n"
    "          uniqueId=\"59f088c6\" isInstrument=\"0\" fileTime=\"18bcfe56800\" infoUpdateTime=\"19000c79c00\"\r\n"
    "          numInputs=\"1\" numOutputs=\"1\" isShell=\"0\" hasARAExtension=\"0\"\r\n"
    "          uid=\"acefac7b\"/>\r\n"
    "</PluginList>\r\n"
    "\n"
    "---BRIMVAX_SCANNER_RESULT_END---\n";

// Creates the folders up to `bundle` and the bundle itself, and removes afterwards only those
// that it created.
class InstalledBundle
{
public:
    explicit InstalledBundle (const fs::path& bundleToInstall) : bundle (bundleToInstall)
    {
        std::error_code error;

        for (auto folder = bundle.parent_path(); ! fs::exists (folder); folder = folder.parent_path())
            created.insert (created.begin(), folder);

        for (const auto& folder : created)
            if (! fs::create_directory (folder, error))
                return;

        if (fs::exists (bundle))
            return;

        created.push_back (bundle);
        copyFixture ("TapeEcho", bundle);
        usable = true;
    }

    ~InstalledBundle()
    {
        std::error_code ignored;

        for (auto it = created.rbegin(); it != created.rend(); ++it)
            fs::remove_all (*it, ignored);
    }

    bool usable = false;

private:
    fs::path bundle;
    std::vector<fs::path> created;
};

TEST (WorkedExample, ReportMatchesByteForByte)
{
    ASSERT_EQ (workedExample.size(), 913u);

    const fs::path bundle = "/Library/Audio/Plug-Ins/VST3/TapeEcho.vst3";
    const InstalledBundle installed (bundle);

    if (! installed.usable)
        GTEST_SKIP() << bundle << " cannot be created here (not root, or a bundle of that name is already installed)";

    setModificationTime (bundle, 1700000000000);
    auto outcome = runScanner ({ "VST3", bundle.string() });

    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (outcome.err, "");

    // The moment of the description is the one value that differs from the example.
    const auto times = infoUpdateTimes (outcome.out);
    ASSERT_EQ (times.size(), 2u);

    for (const auto t : times)
    {
        EXPECT_GE (t, outcome.startMs);
        EXPECT_LE (t, outcome.endMs);
    }

    EXPECT_EQ (withoutInfoUpdateTimes (outcome.out), withoutInfoUpdateTimes (workedExample));
    EXPECT_EQ (outcome.out.size(), workedExample.size());
}

} // namespace
