// Debian's own LV2 and LADSPA plug-ins, unpacked into the corpus, described by
// brimvax-format-scanner and compared with Debian's listing tools: every plug-in that lv2ls and
// lv2info (lilv-utils), or listplugins and analyseplugin (ladspa-sdk), list is found with the same
// name, URI or label, maker and audio port counts.

#include "FormatRun.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace
{

const fs::path ladspaFolder = fs::path (CORPUS_DIR) / "usr/lib/ladspa";
const fs::path lv2Folder = fs::path (CORPUS_DIR) / "usr/lib/lv2";
const std::string lv2ls = "/usr/bin/lv2ls", lv2info = "/usr/bin/lv2info";

std::vector<fs::path> entriesOf (const fs::path& folder, const std::string& extension)
{
    std::vector<fs::path> found;

    if (fs::is_directory (folder))
        for (const auto& entry : fs::directory_iterator (folder))
            if (entry.path().extension() == extension)
                found.push_back (entry.path());

    std::sort (found.begin(), found.end());
    return found;
}

// What a PLUGIN says of itself; descriptiveName is written only when it differs from the name.
std::string attribute (const std::map<std::string, std::string>& plugin, const std::string& name)
{
    const auto found = plugin.find (name);

    if (found == plugin.end() && name == "descriptiveName")
        return attribute (plugin, "name");

    return found == plugin.end() ? std::string ("(none)") : found->second;
}

std::string valueAfter (const std::string& line, const std::string& prefix)
{
    return line.compare (0, prefix.size(), prefix) == 0 ? line.substr (prefix.size()) : std::string();
}

std::string unquoted (const std::string& text)
{
    return text.size() >= 2 && text.front() == '"' && text.back() == '"' ? text.substr (1, text.size() - 2) : text;
}

//==============================================================================
struct LadspaPlugin
{
    std::string name, label, uniqueId, maker;
    int audioInputs = 0, audioOutputs = 0;
};

// analyseplugin's description of every plug-in of a library.
std::vector<LadspaPlugin> analysed (const fs::path& library)
{
    const auto run = runProgram (fs::path (CORPUS_DIR) / "usr/bin/analyseplugin", { library.string() });
    std::vector<LadspaPlugin> plugins;

    for (const auto& line : linesOf (run.out))
    {
        if (const auto name = valueAfter (line, "Plugin Name: "); ! name.empty())
            plugins.emplace_back().name = unquoted (name);
        else if (plugins.empty())
            continue;
        else if (const auto label = valueAfter (line, "Plugin Label: "); ! label.empty())
            plugins.back().label = unquoted (label);
        else if (const auto id = valueAfter (line, "Plugin Unique ID: "); ! id.empty())
            plugins.back().uniqueId = id;
        else if (const auto maker = valueAfter (line, "Maker: "); ! maker.empty())
            plugins.back().maker = unquoted (maker);
        else if (line.find ("\"") != std::string::npos && (line.rfind ("Ports:", 0) == 0 || line.rfind ("\t", 0) == 0))
        {
            // "Name" input, audio[, range and hints]: what follows the port's quoted name
            const auto kind = line.substr (line.rfind ('"') + 1);
            plugins.back().audioInputs += kind.rfind (" input, audio", 0) == 0;
            plugins.back().audioOutputs += kind.rfind (" output, audio", 0) == 0;
        }
    }

    return plugins;
}

// listplugins' lines for every library of the corpus: "Name (uniqueId/label)" under its path.
const std::map<std::string, std::vector<std::string>>& listed()
{
    static const auto lists = []
    {
        const Sandbox home;
        RunOptions options;
        options.environment = formatEnvironment (home.path(), { "LADSPA_PATH=" + ladspaFolder.string() });
        const auto run = runProgram (fs::path (CORPUS_DIR) / "usr/bin/listplugins", {}, options);
        std::map<std::string, std::vector<std::string>> result;
        std::string library;

        for (const auto& line : linesOf (run.out))
        {
            if (! line.empty() && line[0] == '\t')
                result[library].push_back (line.substr (1));
            else if (! line.empty() && line.back() == ':')
                library = line.substr (0, line.size() - 1);
        }

        return result;
    }();

    return lists;
}

class LadspaCorpus : public testing::TestWithParam<fs::path> {};

TEST_P (LadspaCorpus, EveryPluginIsFoundAsDebiansToolsListIt)
{
    const auto& library = GetParam();
    const auto expected = analysed (library);
    ASSERT_FALSE (expected.empty()) << "analyseplugin finds no plug-in in " << library;

    // Debian's two tools agree on what the library holds.
    std::vector<std::string> fromAnalysis;

    for (const auto& p : expected)
        fromAnalysis.push_back (p.name + " (" + p.uniqueId + "/" + p.label + ")");

    EXPECT_EQ (listed().count (library.string()) ? listed().at (library.string()) : std::vector<std::string>(), fromAnalysis);

    const Sandbox home;
    const auto outcome = runFormatScanner (home.path(), { "LADSPA", library.string() });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 1u) << outcome.out;
    EXPECT_EQ (reports[0].path, library.string());
    ASSERT_EQ (reports[0].plugins.size(), expected.size()) << outcome.out;

    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& found = reports[0].plugins[i];
        SCOPED_TRACE (expected[i].label);
        EXPECT_EQ (attribute (found, "name"), expected[i].name);
        EXPECT_EQ (attribute (found, "descriptiveName"), expected[i].label);
        EXPECT_EQ (attribute (found, "manufacturer"), expected[i].maker);
        EXPECT_EQ (attribute (found, "numInputs"), std::to_string (expected[i].audioInputs));
        EXPECT_EQ (attribute (found, "numOutputs"), std::to_string (expected[i].audioOutputs));
        EXPECT_EQ (attribute (found, "format"), "LADSPA");
        EXPECT_EQ (attribute (found, "file"), library.string());
    }
}

std::string testName (const fs::path& path)
{
    auto name = path.stem().string();
    std::replace_if (name.begin(), name.end(), [] (char c) { return ! std::isalnum ((unsigned char) c); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P (Debian, LadspaCorpus, testing::ValuesIn (entriesOf (ladspaFolder, ".so")),
                          [] (const auto& info) { return testName (info.param); });

//==============================================================================
struct Lv2Plugin
{
    std::string name, author, bundle;
    int audioInputs = 0, audioOutputs = 0;
};

std::string decodedFileUri (const std::string& uri)
{
    std::string path;
    const auto text = valueAfter (uri, "file://");

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            path += (char) std::stoi (text.substr (i + 1, 2), nullptr, 16);
            i += 2;
        }
        else
        {
            path += text[i];
        }
    }

    return path.size() > 1 && path.back() == '/' ? path.substr (0, path.size() - 1) : path;
}

// lv2info's description of one plug-in.
Lv2Plugin lv2InfoOf (const std::string& uri, const RunOptions& options)
{
    const auto run = runProgram (lv2info, { uri }, options);
    static const std::regex field { "^\\t([A-Za-z ]+):\\s+(.*)$" };
    Lv2Plugin plugin;
    bool inPort = false, audio = false, input = false, output = false;

    const auto endPort = [&]
    {
        plugin.audioInputs += inPort && audio && input;
        plugin.audioOutputs += inPort && audio && output;
        audio = input = output = false;
    };

    for (const auto& line : linesOf (run.out))
    {
        std::smatch m;

        if (line.rfind ("\tPort ", 0) == 0)
        {
            endPort();
            inPort = true;
        }
        else if (inPort && line.rfind ("\t\t", 0) == 0)
        {
            // The port's types: "Type:" and the lines under it, a URI each.
            audio = audio || line.find ("lv2core#AudioPort") != std::string::npos;
            input = input || line.find ("lv2core#InputPort") != std::string::npos;
            output = output || line.find ("lv2core#OutputPort") != std::string::npos;
        }
        else if (! inPort && std::regex_match (line, m, field))
        {
            if (m[1] == "Name")   plugin.name = m[2];
            if (m[1] == "Author") plugin.author = m[2];
            if (m[1] == "Bundle") plugin.bundle = decodedFileUri (m[2]);
        }
    }

    endPort();
    return plugin;
}

// The whole LV2 corpus in one process, as the host scans LV2: each plug-in that lv2ls lists is
// found once, in the report of the bundle that lv2info says it comes from, with lv2info's name,
// author and audio ports; nothing else is found.
TEST (Lv2Corpus, EveryPluginIsFoundAsDebiansToolsListIt)
{
    const auto bundles = entriesOf (lv2Folder, ".lv2");
    ASSERT_FALSE (bundles.empty()) << "no LV2 bundle in " << lv2Folder;

    const Sandbox home;
    RunOptions listing;
    listing.environment = formatEnvironment (home.path(), { "LV2_PATH=" + lv2Folder.string() });
    const auto listed = runProgram (lv2ls, {}, listing);
    ASSERT_EQ (listed.status, 0) << "lv2ls from lilv-utils: " << testing::PrintToString (listed);
    const auto uris = linesOf (listed.out);
    ASSERT_FALSE (uris.empty());

    std::vector<std::string> args { "LV2" };

    for (const auto& bundle : bundles)
        args.push_back (bundle.string());

    const auto outcome = runFormatScanner (home.path(), args);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> found;   // URI: bundle, plug-in

    for (const auto& report : framedReports (outcome.out))
    {
        EXPECT_TRUE (report.parsed);

        for (const auto& plugin : report.plugins)
            EXPECT_TRUE (found.emplace (attribute (plugin, "file"), std::make_pair (report.path, plugin)).second)
                << attribute (plugin, "file") << " is found twice";
    }

    EXPECT_EQ (found.size(), uris.size());

    for (const auto& uri : uris)
    {
        SCOPED_TRACE (uri);
        const auto expected = lv2InfoOf (uri, listing);
        const auto it = found.find (uri);
        ASSERT_NE (it, found.end()) << "not found";
        const auto& [bundle, plugin] = it->second;

        EXPECT_EQ (bundle, expected.bundle);
        EXPECT_EQ (attribute (plugin, "name"), expected.name);
        EXPECT_EQ (attribute (plugin, "manufacturer"), expected.author);
        EXPECT_EQ (attribute (plugin, "numInputs"), std::to_string (expected.audioInputs));
        EXPECT_EQ (attribute (plugin, "numOutputs"), std::to_string (expected.audioOutputs));
        EXPECT_EQ (attribute (plugin, "format"), "LV2");
    }
}

//==============================================================================
// JUCE's own LV2 format takes the bytes of a text a character each, where the format scanner
// reads them as the UTF-8 they are: the reference's values read back so.
std::string asUtf8 (const juce::String& bytesAsCharacters)
{
    std::string bytes;

    for (const auto character : bytesAsCharacters)
    {
        if (character > 0xff)
            return bytesAsCharacters.toStdString();

        bytes += (char) character;
    }

    return juce::CharPointer_UTF8::isValidString (bytes.c_str(), (int) bytes.size()) ? bytes : bytesAsCharacters.toStdString();
}

using Plugins = std::vector<std::map<std::string, std::string>>;

// lv2_reference_host's descriptions of the bundles given, by bundle: JUCE's LV2 format, made as a
// host makes it, in a process where it can read nothing but LV2's vocabularies and the corpus
// (a mount namespace of its own with the standard folders empty, a HOME of its own, LV2_PATH the
// vocabularies first and then the corpus). Empty with the reason when that cannot be had here.
std::map<std::string, Plugins> describedByJuce (const std::vector<fs::path>& bundles, const Sandbox& sandbox, std::string& why)
{
    if (geteuid() != 0 || ! fs::exists ("/usr/bin/unshare"))
    {
        why = "a private mount namespace (unshare -m) needs root";
        return {};
    }

    const auto empty = sandbox / "empty", home = sandbox / "home", vocabularies = sandbox / "vocabularies";

    for (const auto& folder : { empty, home, vocabularies })
        fs::create_directories (folder);

    // The standard folders that are there and hold anything get an empty folder over them, in this
    // namespace alone (those the test program has hidden already are empty, and mounted over a
    // folder that is gone, where nothing more can be mounted).
    std::vector<std::string> args { "-m", "sh", "-c",
        "for d in /usr/lib/lv2 /usr/local/lib/lv2 /usr/lib64/lv2 /usr/local/lib64/lv2; do "
        "if [ -d \"$d\" ] && [ -n \"$(ls -A \"$d\")\" ]; then mount --bind \"$0\" \"$d\" || exit 97; fi; done; exec \"$@\"",
        empty.string(), LV2_REFERENCE_HOST_PATH, vocabularies.string() };

    for (const auto& bundle : bundles)
        args.push_back (bundle.string());

    RunOptions options;
    options.environment = formatEnvironment (home, { "LV2_PATH=" + vocabularies.string() + ":" + lv2Folder.string() });
    const auto run = runProgram ("/usr/bin/unshare", args, options);

    if (run.status != 0)
    {
        why = "the reference did not run: " + testing::PrintToString (run);
        return {};
    }

    std::map<std::string, Plugins> described;

    for (const auto& line : linesOf (run.out))
    {
        const auto list = juce::XmlDocument::parse (juce::String::fromUTF8 (line.c_str()));

        if (list == nullptr)
            continue;

        auto& plugins = described[list->getStringAttribute ("path").toStdString()];

        for (auto* plugin : list->getChildWithTagNameIterator ("PLUGIN"))
        {
            auto& attributes = plugins.emplace_back();

            for (int i = 0; i < plugin->getNumAttributes(); ++i)
                if (plugin->getAttributeName (i) != "infoUpdateTime")
                    attributes[plugin->getAttributeName (i).toStdString()] = asUtf8 (plugin->getAttributeValue (i));
        }
    }

    return described;
}

// Every LV2 plug-in of the corpus, described by the format scanner in one run (as the host runs
// it, on this machine as it is), equals field for field what JUCE's own format makes of it when
// it reads the vocabularies and nothing else; the time of the description aside.
TEST (Lv2Corpus, EveryPluginIsDescribedAsJucesOwnFormatDescribesIt)
{
    const auto bundles = entriesOf (lv2Folder, ".lv2");
    ASSERT_FALSE (bundles.empty()) << "no LV2 bundle in " << lv2Folder;

    const Sandbox sandbox;
    std::string why;
    const auto expected = describedByJuce (bundles, sandbox, why);

    if (expected.empty())
        GTEST_SKIP() << why;

    std::vector<std::string> args { "LV2" };

    for (const auto& bundle : bundles)
        args.push_back (bundle.string());

    const Sandbox home;
    const auto outcome = runFormatScanner (home.path(), args);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), bundles.size()) << outcome.out;

    size_t compared = 0;

    for (const auto& report : reports)
    {
        SCOPED_TRACE (report.path);
        ASSERT_EQ (expected.count (report.path), 1u);
        EXPECT_EQ (comparablePlugins (report), expected.at (report.path));
        compared += report.plugins.size();
    }

    EXPECT_EQ (compared, 177u) << "the corpus's LV2 plug-ins";
}

// What the format scanner says of the corpus does not change on a machine full of plug-ins: other
// copies of the same bundles in ~/.lv2 and on LV2_PATH, one of them a newer version with another
// name and maker, and a dynamic manifest that crashes.
TEST (Lv2Corpus, TheAnswerIsTheSameOnAMachineFullOfPlugins)
{
    const auto bundles = entriesOf (lv2Folder, ".lv2");
    ASSERT_FALSE (bundles.empty()) << "no LV2 bundle in " << lv2Folder;
    std::vector<std::string> args { "LV2" };

    for (const auto& bundle : bundles)
        args.push_back (bundle.string());

    const Sandbox bare;
    const auto alone = runFormatScanner (bare.path(), args);
    ASSERT_EQ (alone.status, 0) << testing::PrintToString (alone);

    const Sandbox full;
    const auto other = full / "other";

    for (const auto& folder : { full / ".lv2", other })
    {
        fs::create_directories (folder);

        for (const auto& bundle : bundles)
            fs::copy (bundle, folder / bundle.filename(), fs::copy_options::recursive);
    }

    fs::copy (fs::path (FIXTURE_DIR) / "lv2/CrashInDynManifest.lv2", other / "CrashInDynManifest.lv2", fs::copy_options::recursive);

    // A newer fomp in ~/.lv2, which a JUCE host would load in place of the corpus's.
    std::ofstream (full / ".lv2/fomp.lv2/manifest.ttl", std::ios::app)
        << "\n<http://drobilla.net/plugins/fomp/autowah> <http://lv2plug.in/ns/lv2core#minorVersion> 99 ;\n"
           "    <http://lv2plug.in/ns/lv2core#microVersion> 0 ;\n"
           "    <http://usefulinc.com/ns/doap#name> \"Another Name\" .\n";

    RunOptions options;
    options.environment = formatEnvironment (full.path(), { "LV2_PATH=" + other.string() });
    const auto crowded = runFormatScanner (full.path(), args, options);
    ASSERT_EQ (crowded.status, 0) << testing::PrintToString (crowded);

    const auto expected = framedReports (alone.out), found = framedReports (crowded.out);
    ASSERT_EQ (found.size(), expected.size());

    for (size_t i = 0; i < found.size(); ++i)
    {
        SCOPED_TRACE (expected[i].path);
        EXPECT_EQ (found[i].path, expected[i].path);
        EXPECT_EQ (comparablePlugins (found[i]), comparablePlugins (expected[i]));
    }
}

// The packages are there: a corpus that failed to unpack must not pass as an empty table.
TEST (FormatCorpusContents, HoldsThePackages)
{
    const auto has = [] (const fs::path& path) { return fs::exists (path); };

    EXPECT_TRUE (has (ladspaFolder / "amp.so")) << "ladspa-sdk is missing from " << CORPUS_DIR;
    EXPECT_TRUE (has (ladspaFolder / "caps.so")) << "caps is missing";
    EXPECT_TRUE (has (ladspaFolder / "delay_1898.so")) << "swh-plugins is missing";
    EXPECT_TRUE (has (ladspaFolder / "ZamComp-ladspa.so")) << "zam-plugins is missing";
    EXPECT_TRUE (has (lv2Folder / "amp-swh.lv2")) << "swh-lv2 is missing";
    EXPECT_TRUE (has (lv2Folder / "mda.lv2")) << "mda-lv2 is missing";
    EXPECT_TRUE (has (lv2Folder / "fomp.lv2")) << "fomp is missing";
    EXPECT_TRUE (has (lv2Folder / "ZamComp.lv2")) << "zam-plugins is missing";
    EXPECT_TRUE (has (lv2ls) && has (lv2info)) << "lilv-utils is not installed: run tools/bootstrap";
}

} // namespace
