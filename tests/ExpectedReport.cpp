/*
 * Assembles, byte for byte, the standard output a scan should produce, and compares real output
 * against it. Each attribute value is decoded from UTF-8 by nextCodePoint and re-encoded as ASCII
 * by escapedValue. pluginElement lays the attributes out in a fixed order with line wrapping, and
 * expectedReport wraps the elements in the XML prologue, the PluginList root and the markers.
 * hasReportOf copies infoUpdateTime, the one value a test cannot predict, from the actual output
 * after checking that it lies within the run, then demands an exact match. uidOf and uniqueIdOf
 * turn a class identifier's hex digits into the two numeric ids.
 */
#include "ExpectedReport.h"

#include <array>
#include <cstdio>
#include <regex>

static std::string hex (std::uint64_t value)
{
    // Lower-case hex with no leading zeros, so 255 gives "ff". Sixteen digits at most, which fits
    // the buffer.
    char text[32];
    std::snprintf (text, sizeof (text), "%llx", (unsigned long long) value);
    return text;
}

// Decodes one character at i; returns the code point, or nothing for an invalid sequence
// (then i has moved past the stray byte, or past a lead byte and the continuation bytes after it).
static std::optional<std::uint32_t> nextCodePoint (const std::string& s, size_t& i)
{
    const auto lead = (unsigned char) s[i++];

    if (lead < 0x80)
        return lead;

    // The lead byte gives the number of continuation bytes. The mask below keeps its payload bits:
    // 0x1f for one continuation byte, 0x0f for two, 0x07 for three.
    const int extra = lead >= 0xf0 && lead < 0xf8 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;

    if (extra < 0 || lead >= 0xf8)
        return std::nullopt;

    std::uint32_t cp = lead & (0x3f >> extra);
    int taken = 0;

    // Stops at the first byte that is not 10xxxxxx, leaving that byte to start the next character.
    while (taken < extra && i < s.size() && ((unsigned char) s[i] & 0xc0) == 0x80)
    {
        cp = (cp << 6) | ((unsigned char) s[i++] & 0x3f);
        ++taken;
    }

    static constexpr std::uint32_t smallest[] { 0, 0x80, 0x800, 0x10000 };

    // Rejects truncated sequences, overlong forms and values past U+10FFFF. For example, C2 A9
    // gives (2<<6)|0x29 = 169 and is kept, while C0 80 gives 0, which is below 0x80, so it is
    // rejected.
    if (taken < extra || cp < smallest[extra] || cp > 0x10ffff)
        return std::nullopt;

    return cp;
}

std::string escapedValue (const std::string& utf8)
{
    std::string out;

    for (size_t i = 0; i < utf8.size();)
    {
        // Invalid input becomes U+FFFD, which is written as "&#65533;".
        const auto cp = nextCodePoint (utf8, i).value_or (0xfffd);

        switch (cp)
        {
            case '&':  out += "&amp;";  break;
            case '"':  out += "&quot;"; break;
            case '<':  out += "&lt;";   break;
            case '>':  out += "&gt;";   break;
            case '^':  out += "&#94;";  break;
            case '`':  out += "&#96;";  break;
            default:
                // Only printable ASCII passes through literally. Everything else, such as tab,
                // becomes a decimal reference like "&#9;".
                if (cp >= 32 && cp <= 126)
                    out += (char) cp;
                else
                    out += "&#" + std::to_string (cp) + ";";
        }
    }

    return out;
}

static std::string pluginElement (const ExpectedPlugin& p)
{
    std::vector<std::pair<std::string, std::string>> attributes;
    const auto text = [&] (const char* name, const std::string& value) { attributes.emplace_back (name, escapedValue (value)); };
    const auto flag = [] (bool b) { return std::string (b ? "1" : "0"); };

    text ("name", p.name);
    // The attribute is left out when it is absent or equal to name.
    if (p.descriptiveName && *p.descriptiveName != p.name)
        text ("descriptiveName", *p.descriptiveName);
    text ("format", p.format);
    text ("category", p.category);
    text ("manufacturer", p.manufacturer);
    text ("version", p.version);
    text ("file", p.file);
    attributes.emplace_back ("uniqueId", hex (p.uniqueId));
    attributes.emplace_back ("isInstrument", flag (p.isInstrument));
    attributes.emplace_back ("fileTime", hex ((std::uint64_t) p.fileTime));
    attributes.emplace_back ("infoUpdateTime", hex ((std::uint64_t) p.infoUpdateTime));
    attributes.emplace_back ("numInputs", std::to_string (p.numInputs));
    attributes.emplace_back ("numOutputs", std::to_string (p.numOutputs));
    attributes.emplace_back ("isShell", flag (p.isShell));
    attributes.emplace_back ("hasARAExtension", flag (p.hasARAExtension));
    attributes.emplace_back ("uid", hex (p.uid));

    std::string element = "  <PLUGIN";
    size_t count = 0;

    for (const auto& [name, value] : attributes)
    {
        // The check comes before each attribute, so a line passes 60 characters by up to one
        // attribute before the break and 9-space indent are inserted.
        if (count > 60)
        {
            element += "\r\n" + std::string (9, ' ');
            count = 0;
        }

        const auto attribute = " " + name + "=\"" + value + "\"";
        element += attribute;
        count += attribute.size();
    }

    return element + "/>";
}

std::string expectedReport (const std::vector<ExpectedPlugin>& plugins, const std::string& listPath)
{
    // An empty listPath gives a bare root with no path attribute.
    const auto root = listPath.empty() ? std::string ("<PluginList>") : "<PluginList path=\"" + escapedValue (listPath) + "\">";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n" + root;

    for (const auto& p : plugins)
        xml += "\r\n" + pluginElement (p);

    xml += "\r\n</PluginList>\r\n";
    return startMarker + "\n" + xml + "\n" + endMarker + "\n";
}

static const std::regex infoUpdateTimeAttribute { "infoUpdateTime=\"([0-9a-f]+)\"" };

std::vector<std::int64_t> infoUpdateTimes (const std::string& report)
{
    std::vector<std::int64_t> times;

    // Values are read as hex, in document order, which is the order of the PLUGIN elements.
    for (std::sregex_iterator it (report.begin(), report.end(), infoUpdateTimeAttribute), end; it != end; ++it)
        times.push_back ((std::int64_t) std::stoull ((*it)[1].str(), nullptr, 16));

    return times;
}

std::string withoutInfoUpdateTimes (const std::string& report)
{
    return std::regex_replace (report, infoUpdateTimeAttribute, "infoUpdateTime=\"\"");
}

static std::array<unsigned char, 16> bytesOf (const std::string& cid)
{
    std::array<unsigned char, 16> bytes {};

    // Expects at least 32 hex digits and reads them two per byte.
    for (size_t i = 0; i < 16; ++i)
        bytes[i] = (unsigned char) std::stoul (cid.substr (2 * i, 2), nullptr, 16);

    return bytes;
}

std::uint32_t uidOf (const std::string& cid)
{
    std::uint32_t h = 0;

    for (auto byte : bytesOf (cid))
        h = h * 31 + (std::uint32_t) (std::int32_t) (signed char) byte;

    return h;
}

std::uint32_t uniqueIdOf (const std::string& cid)
{
    const auto b = bytesOf (cid);
    std::uint32_t h = 0;

    // The 16 bytes are read as four big-endian 32-bit words, which are combined by the same h*31 +
    // word step.
    for (size_t j = 0; j < 4; ++j)
        h = h * 31 + (std::uint32_t) (b[4 * j] << 24 | b[4 * j + 1] << 16 | b[4 * j + 2] << 8 | b[4 * j + 3]);

    return h;
}

testing::AssertionResult isReportOf (const ScannerOutcome& outcome, std::vector<ExpectedPlugin> plugins)
{
    // Any error output fails the check even when the status is 0.
    if (outcome.status != 0 || ! outcome.err.empty())
        return testing::AssertionFailure() << "the scan failed: " << testing::PrintToString (outcome);

    return hasReportOf (outcome, std::move (plugins));
}

testing::AssertionResult hasReportOf (const ScannerOutcome& outcome, std::vector<ExpectedPlugin> plugins, const std::string& listPath)
{
    const auto times = infoUpdateTimes (outcome.out);

    // A wrong count fails before any times are checked, so the index-wise copy below stays in
    // range.
    if (times.size() != plugins.size())
        return testing::AssertionFailure() << times.size() << " descriptions instead of " << plugins.size()
                                           << " in:\n" << outcome.out;

    for (size_t i = 0; i < times.size(); ++i)
    {
        if (times[i] < outcome.startMs || times[i] > outcome.endMs)
            return testing::AssertionFailure() << "infoUpdateTime " << times[i] << " lies outside the run, "
                                               << outcome.startMs << " to " << outcome.endMs;
        // The time is copied in order, so plugins[i] must be the description of the i-th element
        // in the output.
        plugins[i].infoUpdateTime = times[i];
    }

    const auto expected = expectedReport (plugins, listPath);

    if (outcome.out != expected)
        return testing::AssertionFailure() << "the report differs.\nexpected:\n" << expected << "\nactual:\n" << outcome.out;

    return testing::AssertionSuccess();
}

std::vector<ExpectedPlugin> demoPlugins (const std::string& file, std::int64_t fileTime)
{
    ExpectedPlugin stereo;
    stereo.name = "Tape \xC3\x89" "cho";
    stereo.category = "Fx|Delay";
    stereo.manufacturer = "Lantern & Reed Audio";
    stereo.version = "1.4.2";
    stereo.file = file;
    stereo.uniqueId = 0x59f088c5;
    stereo.uid = 0xacefac7a;
    stereo.fileTime = fileTime;
    stereo.numInputs = stereo.numOutputs = 2;

    // The mono entry copies the stereo one and changes only its name suffix, ids and channel
    // counts.
    auto mono = stereo;
    mono.name += " Mono";
    mono.uniqueId = 0x59f088c6;
    mono.uid = 0xacefac7b;
    mono.numInputs = mono.numOutputs = 1;

    return { stereo, mono };
}
