#include "brimvax_JsonReport.h"

#include "brimvax_ValidUtf8.h"

#include <cstdio>
#include <ctime>

namespace brimvax
{

juce::String validText (const juce::String& text)
{
    const auto isScalar = [] (juce::juce_wchar c) { return (c < 0xD800 || c > 0xDFFF) && c <= 0x10FFFF; };

    // Almost every text is valid already: then it is not rebuilt a character at a time.
    bool valid = true;

    for (auto p = text.getCharPointer(); valid && ! p.isEmpty();)
        valid = isScalar (p.getAndAdvance());

    if (valid)
        return text;

    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        out += juce::String::charToString (isScalar (c) ? c : (juce::juce_wchar) 0xFFFD);
    }

    return out;
}

std::string isoUtc (juce::int64 milliseconds)
{
    auto seconds = (std::time_t) (milliseconds / 1000);
    auto ms = (int) (milliseconds % 1000);

    if (ms < 0)
    {
        ms += 1000;
        --seconds;
    }

    std::tm t {};
    gmtime_r (&seconds, &t);
    char text[64];
    std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                   t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return text;
}

juce::var pluginJson (const juce::PluginDescription& d, bool enabled, bool favourite)
{
    // The report's own attributes, in its order, each with the type it stands for.
    const auto xml = d.createXml();
    auto* object = new juce::DynamicObject();

    for (int i = 0; i < xml->getNumAttributes(); ++i)
    {
        const auto name = xml->getAttributeName (i);
        const auto value = xml->getAttributeValue (i);
        juce::var typed;

        if (name == "numInputs" || name == "numOutputs")
            typed = value.getIntValue();
        else if (name == "isInstrument" || name == "isShell" || name == "hasARAExtension")
            typed = value.getIntValue() != 0;
        else if (name == "fileTime" || name == "infoUpdateTime")
            typed = juce::String (isoUtc (value.getHexValue64()));
        else
            typed = validText (value);

        object->setProperty (name, typed);
    }

    object->setProperty ("enabled", enabled);
    object->setProperty ("favourite", favourite);
    return juce::var (object);
}

namespace
{

juce::String jsonStringOf (const std::string& bytes)
{
    return juce::String::fromUTF8 (withValidUtf8 (bytes).c_str());
}

juce::var failureJson (const FailureReport& f, const std::string& format)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("file", jsonStringOf (f.file));
    object->setProperty ("format", jsonStringOf (format));
    object->setProperty ("outcome", nameOf (f.outcome));
    object->setProperty ("detail", jsonStringOf (f.detail));

    for (const auto& [name, value] : { std::pair { "step", &f.facts.step }, { "fault", &f.facts.fault }, { "module", &f.facts.module },
                                       { "function", &f.facts.function }, { "exception", &f.facts.exception },
                                       { "waitingIn", &f.facts.waitingIn } })
        if (! value->empty())
            object->setProperty (name, jsonStringOf (*value));

    // What a binary that cannot load needs, and the types its module information names.
    if (! f.facts.needs.empty())
    {
        juce::Array<juce::var> needs;

        for (const auto& n : f.facts.needs)
        {
            auto* need = new juce::DynamicObject();
            need->setProperty ("kind", nameOf (n.kind));
            need->setProperty ("name", jsonStringOf (n.name));

            if (! n.library.empty())
                need->setProperty ("library", jsonStringOf (n.library));

            if (! n.has.empty())
                need->setProperty ("has", jsonStringOf (n.has));

            needs.add (juce::var (need));
        }

        object->setProperty ("needs", needs);
    }

    if (! f.types.empty())
    {
        juce::Array<juce::var> types;

        for (const auto& t : f.types)
            types.add (jsonStringOf (t));

        object->setProperty ("types", types);
    }

    if (f.exitStatus)
        object->setProperty ("exitStatus", *f.exitStatus);

    if (f.signal)
        object->setProperty ("signal", *f.signal);

    object->setProperty ("seconds", f.seconds);

    auto* output = new juce::DynamicObject();
    output->setProperty ("stdout", jsonStringOf (f.stdoutText));
    output->setProperty ("stderr", jsonStringOf (f.stderrText));
    object->setProperty ("output", juce::var (output));
    return juce::var (object);
}

// The length of the UTF-8 sequence that starts at `at` (the framework's JSON is valid UTF-8).
size_t utf8LengthAt (const std::string& text, size_t at)
{
    const auto c = (unsigned char) text[at];
    return std::min<size_t> (c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1, text.size() - at);
}

// A character as JSON's \u escape, in two halves above U+FFFF.
std::string jsonEscapeOf (juce::juce_wchar c)
{
    char escape[16];

    if (c <= 0xffff)
        std::snprintf (escape, sizeof (escape), "\\u%04x", (unsigned) c);
    else
        std::snprintf (escape, sizeof (escape), "\\u%04x\\u%04x", 0xd800u + (((unsigned) c - 0x10000u) >> 10), 0xdc00u + (((unsigned) c - 0x10000u) & 0x3ffu));

    return escape;
}

} // namespace

std::string jsonText (const RunReport& run, const PluginStates& states, const std::string& format)
{
    return jsonText ({ FormatReport { format, run, states } });
}

std::string jsonText (const std::vector<FormatReport>& formats)
{
    juce::Array<juce::var> plugins, failures;
    juce::int64 scanned = 0, unchanged = 0;

    for (const auto& [format, run, states] : formats)
    {
        for (const auto& [d, file] : run.plugins)
        {
            auto plugin = pluginJson (d, states.isEnabled (d), states.isFavourite (d));

            // An LV2 plug-in's file is its URI: which bundle holds it is said beside it.
            if (d.pluginFormatName == "LV2")
                plugin.getDynamicObject()->setProperty ("bundle", jsonStringOf (file));

            plugins.add (plugin);
        }

        for (const auto& f : run.failures)
            failures.add (failureJson (f, format));

        scanned += (juce::int64) run.scanned;
        unchanged += (juce::int64) run.unchanged;
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("scanned", scanned);
    root->setProperty ("skipped", unchanged);
    root->setProperty ("plugins", plugins);
    root->setProperty ("failures", failures);

    // The framework ends its lines in CR LF; inside strings a CR is always written escaped, so
    // every raw CR is a line end's. Removed in the same pass: juce::String::replace copies the
    // whole text at each match, which grows with the square of the library.
    const auto text = juce::JSON::toString (juce::var (root), juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::multiLine))
                          .toStdString();
    std::string out;
    out.reserve (text.size() + 1);

    for (size_t at = 0; at < text.size();)
    {
        const auto length = at + 1 < text.size() && (unsigned char) text[at] >= 0x80 ? utf8LengthAt (text, at) : 1;
        const auto c = length > 1 ? *juce::CharPointer_UTF8 (text.data() + at) : (juce::juce_wchar) (unsigned char) text[at];

        // The framework writes DEL, the C1 controls and the format characters as they are; as
        // \u escapes, a parser reads the same text and a terminal shows them.
        if (c >= 0x7f && isHiddenCharacter ((std::uint32_t) c))
            out += jsonEscapeOf (c);
        else if (c != '\r')
            out.append (text, at, length);

        at += length;
    }

    out += '\n';
    return out;
}

} // namespace brimvax
