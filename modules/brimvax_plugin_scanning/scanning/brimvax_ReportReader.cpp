#include "brimvax_ReportReader.h"

#include <cctype>

namespace brimvax
{

void BoundedCapture::append (std::string_view bytes)
{
    total += bytes.size();

    const auto toHead = std::min (bytes.size(), limit - head.size());
    head.append (bytes.substr (0, toHead));
    bytes.remove_prefix (toHead);

    if (bytes.size() >= limit)
    {
        tail.assign (bytes.substr (bytes.size() - limit));
        tailStart = 0;
        return;
    }

    for (const auto c : bytes)
    {
        if (tail.size() < limit)
        {
            tail += c;
        }
        else
        {
            tail[tailStart] = c;
            tailStart = (tailStart + 1) % limit;
        }
    }
}

std::string BoundedCapture::text() const
{
    const auto orderedTail = tail.substr (tailStart) + tail.substr (0, tailStart);
    const auto left = total - head.size() - orderedTail.size();

    if (left == 0)
        return head + orderedTail;

    return head + "\n[... " + std::to_string (left) + " bytes left out ...]\n" + orderedTail;
}

void ReportReader::feed (std::string_view bytes)
{
    capture.append (bytes);

    while (! bytes.empty())
    {
        const auto newline = bytes.find ('\n');
        const auto piece = bytes.substr (0, newline);

        // A line longer than the largest report can be neither a marker nor part of a report.
        if (partialLine.size() + piece.size() > maximumReport)
        {
            partialLine.clear();
            partialLineTooLong = true;
        }
        else if (! partialLineTooLong)
        {
            partialLine.append (piece);
        }

        if (newline == std::string_view::npos)
            return;

        if (partialLineTooLong)
        {
            // Such a line inside a report makes that report too long to keep.
            if (state == State::inside)
                state = State::overflowed;
        }
        else
        {
            line (partialLine);
        }

        partialLine.clear();
        partialLineTooLong = false;
        bytes.remove_prefix (newline + 1);
    }
}

void ReportReader::line (std::string_view text)
{
    if (! text.empty() && text.back() == '\r')
        text.remove_suffix (1);

    // The start marker may end a line: plug-in text written through stdio without a newline
    // shares the scanner's buffer and comes out just before it. That text stays in the capture.
    if (text.size() >= startMarker.size() && text.substr (text.size() - startMarker.size()) == startMarker)
    {
        state = State::inside;
        candidate.clear();
        complete.reset();
        return;
    }

    if (state == State::outside)
        return;

    if (text == endMarker)
    {
        if (state == State::inside)
        {
            complete = std::move (candidate);

            if (onEachReport)
                onEachReport (*complete);
        }

        candidate.clear();
        state = State::outside;
        return;
    }

    if (state == State::inside)
    {
        if (candidate.size() + text.size() + 1 > maximumReport)
        {
            candidate.clear();
            state = State::overflowed;
            return;
        }

        candidate.append (text);
        candidate += '\n';
    }
}

std::optional<std::string> ReportReader::report() const
{
    // A start marker without its end marker makes the report incomplete, whatever came before.
    if (state != State::outside)
        return std::nullopt;

    return complete;
}

namespace
{

// True when the text has the shape of a report: an optional declaration, then one root element
// whose children are empty elements with attributes, and nothing else but blanks. The parser
// recurses once for each level of nesting, so text from a plug-in that nests deeply must never
// reach it; a report never nests deeper than two. More children than a bundle may give types
// end the reading there, with `tooMany` set.
bool hasReportShape (std::string_view x, bool& tooMany)
{
    size_t children = 0;
    size_t i = 0;
    const auto blanks = [&] { while (i < x.size() && std::string_view (" \t\r\n").find (x[i]) != std::string_view::npos) ++i; };
    const auto take = [&] (std::string_view s) { if (x.substr (i, s.size()) != s) return false; i += s.size(); return true; };
    const auto name = [&]
    {
        const auto first = i;
        while (i < x.size() && (std::isalnum ((unsigned char) x[i]) || x[i] == '_' || x[i] == '-' || x[i] == '.' || x[i] == ':'))
            ++i;
        return i > first;
    };

    // `<name attr="value" ...`, up to and including `/>` or `>`; `empty` tells which.
    const auto startTag = [&] (bool& empty)
    {
        if (! take ("<") || ! name())
            return false;

        for (;;)
        {
            blanks();

            if (take ("/>")) { empty = true;  return true; }
            if (take (">"))  { empty = false; return true; }

            if (! name())
                return false;

            blanks();

            if (! take ("="))
                return false;

            blanks();

            if (i >= x.size() || (x[i] != '"' && x[i] != '\''))
                return false;

            const auto quote = x[i++];
            const auto close = x.find_first_of (std::string { quote, '<' }, i);

            if (close == std::string_view::npos || x[close] != quote)
                return false;

            i = close + 1;
        }
    };

    blanks();

    if (x.substr (i, 5) == "<?xml")
    {
        const auto declarationEnd = x.find ("?>", i);

        if (declarationEnd == std::string_view::npos)
            return false;

        i = declarationEnd + 2;
        blanks();
    }

    bool empty = false;

    if (! startTag (empty))
        return false;

    while (! empty)
    {
        blanks();

        if (take ("</"))
        {
            if (! name())
                return false;

            blanks();

            if (! take (">"))
                return false;

            break;
        }

        bool childEmpty = false;

        if (! startTag (childEmpty) || ! childEmpty)
            return false;

        if (++children > maximumTypesPerBundle)
        {
            tooMany = true;
            return false;
        }
    }

    blanks();
    return i == x.size();
}

} // namespace

std::optional<PathReport> parsePathReport (const std::string& xml, bool* tooManyTypes)
{
    bool tooMany = false;
    const bool shaped = hasReportShape (xml, tooMany);

    if (tooManyTypes != nullptr)
        *tooManyTypes = tooMany;

    if (! shaped)
        return std::nullopt;

    const auto root = juce::XmlDocument::parse (juce::String::fromUTF8 (xml.data(), (int) xml.size()));

    if (root == nullptr || ! root->hasTagName ("PluginList"))
        return std::nullopt;

    PathReport report;
    report.path = root->getStringAttribute ("path").toStdString();
    report.error = root->getStringAttribute ("error").toStdString();

    for (auto* element : root->getChildIterator())
    {
        juce::PluginDescription description;

        if (description.loadFromXml (*element))
            report.descriptions.push_back (description);
    }

    return report;
}

std::optional<std::vector<juce::PluginDescription>> parseReport (const std::string& xml, std::string* path, bool* tooManyTypes)
{
    auto report = parsePathReport (xml, tooManyTypes);

    if (! report || report->descriptions.empty())
        return std::nullopt;

    if (path != nullptr)
        *path = std::move (report->path);

    return std::move (report->descriptions);
}

} // namespace brimvax
