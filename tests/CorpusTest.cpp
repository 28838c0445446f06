// Real third-party VST3 plug-ins, as Debian packages them: every bundle of the corpus is scanned
// and its whole report compared with one computed here from the bundle itself, from its
// module-information file where it has one, else from what its loaded code says.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "FactoryReader.h"
#include "Json5.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace
{

// CORPUS_DIR comes from the build. The unpacked packages put their bundles under usr/lib/vst3
// inside it.
const fs::path corpus = fs::path (CORPUS_DIR) / "usr/lib/vst3";

// Lists the .vst3 entries in sorted order, because directory iteration order is unspecified and
// the test names and their order must be stable. A missing directory gives an empty list, which
// HoldsBothPackages turns into a failure.
std::vector<fs::path> corpusBundles()
{
    std::vector<fs::path> bundles;

    if (fs::is_directory (corpus))
        for (const auto& entry : fs::directory_iterator (corpus))
            if (entry.path().extension() == ".vst3")
                bundles.push_back (entry.path());

    std::sort (bundles.begin(), bundles.end());
    return bundles;
}

// The modification time in whole seconds times 1000, so 5 s becomes 5000 ms. If stat fails, s
// stays zero-filled and the result is 0.
std::int64_t modificationTimeOf (const fs::path& path)
{
    struct stat s {};
    stat (path.c_str(), &s);
    return (std::int64_t) s.st_mtime * 1000;
}

// Strips spaces, tabs, CR and LF from both ends: "  Echo \n" gives "Echo". Empty or all-blank
// input gives "".
std::string trimmed (const std::string& s)
{
    const auto blank = " \t\r\n";
    const auto first = s.find_first_not_of (blank);
    return first == std::string::npos ? "" : s.substr (first, s.find_last_not_of (blank) - first + 1);
}

// Lowercases byte by byte in the C locale's sense. The unsigned char cast keeps tolower defined
// for bytes above 127.
std::string lowered (std::string s)
{
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

// Reads the whole file as bytes. It gives nullopt only when the file cannot be opened; an empty
// file gives "".
std::optional<std::string> readFile (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);

    if (! in)
        return std::nullopt;

    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills the fields both kinds of description share: the bundle path, its time in milliseconds, and
// the two identifiers derived from the CID by uniqueIdOf and uidOf.
ExpectedPlugin basedOn (const fs::path& bundle, const std::string& cid)
{
    ExpectedPlugin p;
    p.file = bundle.string();
    p.fileTime = modificationTimeOf (bundle);
    p.uniqueId = uniqueIdOf (cid);
    p.uid = uidOf (cid);
    return p;
}

// From the module-information file: values as written, no code loaded.
std::vector<ExpectedPlugin> describedByFile (const fs::path& bundle, const JsonValue& info)
{
    std::vector<ExpectedPlugin> result;

    // Only classes with category "Audio Module Class" and a CID of exactly 32 characters are kept.
    // Other classes are skipped without a trace.
    for (const auto& c : info["Classes"].array)
    {
        if (c["Category"].string != "Audio Module Class" || c["CID"].string.size() != 32)
            continue;

        auto p = basedOn (bundle, c["CID"].string);
        p.name = c["Name"].string;
        // The vendor is the factory's own, and it is the same for every class of the file.
        p.manufacturer = info["Factory Info"]["Vendor"].string;
        p.version = c["Version"].string;

        for (const auto& s : c["Sub Categories"].array)
        {
            // Joins the sub categories with "|", so ["Fx", "Delay"] gives "Fx|Delay". Only an
            // entry exactly equal to "Instrument" marks an instrument.
            p.category += (p.category.empty() ? "" : "|") + s.string;
            p.isInstrument = p.isInstrument || s.string == "Instrument";
        }

        result.push_back (p);
    }

    return result;
}

// From the loaded code: trimmed values, fallbacks, repeated names and zero identifiers dropped.
std::vector<ExpectedPlugin> describedByCode (const fs::path& bundle, const FactoryFacts& facts)
{
    std::vector<ExpectedPlugin> result;
    // Lowercased, trimmed names seen so far. A later class whose name differs from an earlier one
    // only in case or in surrounding blanks is dropped.
    std::vector<std::string> names;

    for (const auto& c : facts.classes)
    {
        if (c.category != "Audio Module Class")
            continue;

        auto p = basedOn (bundle, c.cid);
        p.name = trimmed (c.name);

        // The name is recorded before the uniqueId test below. A class dropped for a zero
        // identifier therefore still shuts out a later class of the same name.
        if (std::find (names.begin(), names.end(), lowered (p.name)) != names.end())
            continue;

        names.push_back (lowered (p.name));
        // The factory's vendor wins when it is not blank; otherwise the class's own vendor is
        // used.
        p.manufacturer = trimmed (facts.vendor).empty() ? trimmed (c.vendor) : trimmed (facts.vendor);
        p.version = trimmed (c.version);
        // With blank sub categories, the category itself ("Audio Module Class") stands in.
        p.category = trimmed (c.subCategories).empty() ? c.category : trimmed (c.subCategories);
        // Any case-insensitive occurrence counts: "Fx|Instrument" and "Instrumental" both mark an
        // instrument.
        p.isInstrument = lowered (p.category).find ("instrument") != std::string::npos;
        p.numInputs = c.numInputs;
        p.numOutputs = c.numOutputs;

        if (p.uniqueId != 0)
            result.push_back (p);
    }

    return result;
}

class Corpus : public testing::TestWithParam<fs::path> {};

TEST_P (Corpus, ReportMatchesTheBundle)
{
    const auto& bundle = GetParam();
    std::vector<ExpectedPlugin> expected;

    // The Resources location is tried first. A second file is read but ignored once expected is
    // filled. A file that yields no audio class leaves expected empty, so the next location, and
    // then the loaded code, are tried.
    for (const auto* place : { "Contents/Resources/moduleinfo.json", "Contents/moduleinfo.json" })
    {
        if (const auto text = readFile (bundle / place); text && expected.empty())
            expected = describedByFile (bundle, parseJson5 (*text));
    }

    if (expected.empty())
    {
        // Loads the bundle's module into this test process. A bundle that will not load here fails
        // the test rather than being skipped.
        const auto facts = readFactory (bundle);
        ASSERT_TRUE (facts.has_value()) << "the module of " << bundle << " does not load here";
        expected = describedByCode (bundle, *facts);
    }

    // A bundle describing nothing would otherwise be compared against an empty report and could
    // pass while checking nothing.
    ASSERT_FALSE (expected.empty()) << bundle << " describes no plug-in";
    const auto outcome = runScanner ({ "VST3", bundle.string() });

    // Some plug-ins write diagnostics of their own to standard error (ZamVerb, ZamHeadX2); the
    // scanner itself writes there only on failure.
    EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    // Standard error may hold the plug-in's own text, so only the scanner's two messages are ruled
    // out there.
    EXPECT_EQ (outcome.err.find ("Usage: "), std::string::npos);
    EXPECT_EQ (outcome.err.find ("Format not found."), std::string::npos);
    // The whole report must match the computed descriptions, not just their count.
    EXPECT_TRUE (hasReportOf (outcome, expected));
}

// Test names come from the bundle's stem with each non-alphanumeric character turned into '_', as
// googletest allows only those characters. "tape-echo" becomes "tape_echo", so two stems that
// differ only in such characters would collide.
INSTANTIATE_TEST_SUITE_P (Debian, Corpus, testing::ValuesIn (corpusBundles()),
                          [] (const auto& info)
                          {
                              auto name = info.param.stem().string();
                              std::replace_if (name.begin(), name.end(), [] (char c) { return ! std::isalnum ((unsigned char) c); }, '_');
                              return name;
                          });

// Both packages are there: a corpus that failed to unpack must not pass as an empty table.
TEST (CorpusContents, HoldsBothPackages)
{
    const auto bundles = corpusBundles();
    // Compares whole paths, corpus / name, against the listed bundles.
    const auto has = [&] (const char* name) { return std::find (bundles.begin(), bundles.end(), corpus / name) != bundles.end(); };

    EXPECT_TRUE (has ("ZamComp.vst3")) << "zam-plugins is missing from " << corpus;
    EXPECT_TRUE (has ("again.vst3")) << "vst3sdk-plugins is missing from " << corpus;
}

} // namespace
