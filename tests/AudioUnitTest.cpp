// The Audio Unit format: on macOS it scans installed components by identifier or bundle; where the
// framework has no Audio Unit support, the format is not registered at all.

#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

#if defined (__APPLE__)
constexpr bool hasAudioUnits = true;
#else
constexpr bool hasAudioUnits = false;
#endif

const char* const noAudioUnits = "this platform has no Audio Unit support; the Audio Unit format is macOS only";

TEST (AudioUnitFormat, IsNotRegisteredWithoutAudioUnitSupport)
{
    if (hasAudioUnits)
        GTEST_SKIP() << "this platform has Audio Unit support";

    // Both an identifier and a bundle path are tried: with no Audio Unit format registered, the
    // name alone decides, so the scanner exits with status 2 and prints "Format not found." before
    // it looks at the argument.
    for (const auto* arg : { "AudioUnit:Effects/aufx,dely,appl", "/Library/Audio/Plug-Ins/Components/X.component" })
    {
        const auto outcome = runScanner ({ "AudioUnit", arg });
        EXPECT_EQ (outcome.status, 2) << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.err, "Format not found.\n");
        EXPECT_EQ (outcome.out, "");
    }
}

// Apple's delay effect, which every Mac has installed.
TEST (AudioUnitFormat, IdentifierFormsGiveTheSameSingleDescription)
{
    if (! hasAudioUnits)
        GTEST_SKIP() << noAudioUnits;

    const auto full = runScanner ({ "AudioUnit", "AudioUnit:Effects/aufx,dely,appl" });
    const auto bare = runScanner ({ "AudioUnit", "audiounit:aufx,dely,appl" });

    // Both spellings must yield the same description, including a file attribute in the full
    // identifier form for the bare spelling too.
    for (const auto* outcome : { &full, &bare })
    {
        // A failed scan ends the test here, before the searches in out, which would only add
        // noise.
        ASSERT_EQ (outcome->status, 0) << testing::PrintToString (*outcome);
        EXPECT_EQ (outcome->err, "");
        EXPECT_NE (outcome->out.find (" format=\"AudioUnit\" "), std::string::npos) << outcome->out;
        EXPECT_NE (outcome->out.find (" category=\"Effect\" "), std::string::npos) << outcome->out;
        EXPECT_NE (outcome->out.find (" file=\"AudioUnit:Effects/aufx,dely,appl\""), std::string::npos) << outcome->out;
        EXPECT_NE (outcome->out.find (" uniqueId=\"64607a6d\" "), std::string::npos) << outcome->out;
        EXPECT_NE (outcome->out.find (" uid=\"64607a6d\"/>"), std::string::npos) << outcome->out;
        // When the first and last "<PLUGIN" sit at the same offset, exactly one PLUGIN element was
        // written.
        EXPECT_EQ (outcome->out.find ("<PLUGIN"), outcome->out.rfind ("<PLUGIN"));
    }
}

TEST (AudioUnitFormat, UnacceptedTextYieldsNothing)
{
    if (! hasAudioUnits)
        GTEST_SKIP() << noAudioUnits;

    // The texts are an identifier with too few parts, an unknown component, a missing bundle and
    // an identifier without its prefix. Each must end with status 3 and nothing written to either
    // stream.
    for (const auto* arg : { "AudioUnit:aufx,dely", "AudioUnit:aufx,zzzz,zzzz", "/nonexistent/X.component", "aufx,dely,appl" })
    {
        const auto outcome = runScanner ({ "AudioUnit", arg });
        EXPECT_EQ (outcome.status, 3) << arg << ": " << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, "");
    }
}

} // namespace
