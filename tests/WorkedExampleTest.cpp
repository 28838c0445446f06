// The worked example of the report: the demo plug-in installed where a Mac keeps VST3 plug-ins (in
// a root of the test's own), checked byte for byte.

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

// The bundle is installed at the Mac's path inside a root of the test's own: in a private mount
// namespace (a user namespace too, so any user can make one), a tmpfs holds the machine's top-level
// folders bound in (but the one the bundle's path begins with, so that a machine's own /Library is
// never written to), and the bundle bound at /Library/...; the scanner runs chrooted there.
// Nothing is written outside the sandbox, and the namespace's mounts end with its process.
const std::string installedRoot = R"sh(set -eu
new=$1 bundle=$2 installed=$3; shift 3
top=${installed#/}; top=${top%%/*}
mount -t tmpfs sandbox "$new"
for entry in /*; do
  name=${entry#/}
  if [ "$name" = "$top" ]; then continue
  elif [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "$new/$name"
  elif [ -d "$entry" ]; then mkdir "$new/$name"; mount --rbind "$entry" "$new/$name"
  fi
done
mkdir -p "$new$installed"
mount --bind "$bundle" "$new$installed"
exec chroot "$new" "$@")sh";

TEST (WorkedExample, ReportMatchesByteForByte)
{
    ASSERT_EQ (workedExample.size(), 913u);

    const std::string installed = "/Library/Audio/Plug-Ins/VST3/TapeEcho.vst3";
    const Sandbox sandbox;
    const auto bundle = copyFixture ("TapeEcho", sandbox / "TapeEcho.vst3");
    fs::create_directory (sandbox / "root");
    setModificationTime (bundle, 1700000000000);
    const bool wasThere = fs::exists (installed);

    const std::vector<std::string> inNamespace { "--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c", installedRoot, "sh",
                                                 (sandbox / "root").string(), bundle.string(), installed };
    auto probe = inNamespace;
    probe.insert (probe.end(), { "/bin/ls", "-d", installed });
    const auto probed = runProgram ("/usr/bin/unshare", probe);

    if (probed.status != 0)
        GTEST_SKIP() << "a private mount namespace cannot be made here, so the bundle cannot be installed at " << installed
                     << " without writing to the machine: " << testing::PrintToString (probed);

    auto scan = inNamespace;
    scan.insert (scan.end(), { SCANNER_PATH, "VST3", installed });
    const auto outcome = runProgram ("/usr/bin/unshare", scan);

    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (outcome.err, "");
    EXPECT_EQ (fs::exists (installed), wasThere) << "the machine's own " << installed << " was touched";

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
