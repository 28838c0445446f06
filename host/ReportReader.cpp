/*
 * Watches a scanner's standard output two ways. BoundedCapture keeps the first and last `limit`
 * bytes of everything for diagnostics, counting what falls between. ReportReader splits the same
 * bytes into lines across any number of feed calls and runs a state machine between the start and
 * end markers, keeping the last complete report no larger than maximumReport. parseReport then
 * turns that report's PluginList XML into plug-in descriptions.
 */
#include "ReportReader.h"

namespace brimvax
{

void BoundedCapture::append (std::string_view bytes)
{
    total += bytes.size();

    // Fills the head first; head never exceeds limit, so the subtraction cannot wrap.
    const auto toHead = std::min (bytes.size(), limit - head.size());
    head.append (bytes.substr (0, toHead));
    bytes.remove_prefix (toHead);

    // Only the last `limit` bytes of a remainder this long can survive, so the tail is replaced at
    // once and the ring reset.
    if (bytes.size() >= limit)
    {
        tail.assign (bytes.substr (bytes.size() - limit));
        tailStart = 0;
        return;
    }

    // Otherwise a ring: it grows to `limit`, then overwrites the oldest byte. With limit 3, "abc"
    // plus 'd' holds "dbc" with tailStart 1, which reads "bcd".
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
    // The bytes dropped between head and tail: limit 4 and 10 bytes in give 4 + 4 kept and 2 left
    // out.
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
            // The flag drops the rest of this line's pieces, even in later feed calls, until its
            // newline.
            partialLineTooLong = true;
        }
        else if (! partialLineTooLong)
        {
            partialLine.append (piece);
        }

        // A line without its newline yet waits in partialLine for the next feed.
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
        // Only the local view advances; the caller's bytes are untouched.
        bytes.remove_prefix (newline + 1);
    }
}

void ReportReader::line (std::string_view text)
{
    // A carriage return is stripped so that CRLF lines still match the markers.
    if (! text.empty() && text.back() == '\r')
        text.remove_suffix (1);

    // A start marker restarts in every state, even mid-report or after an overflow, and drops any
    // earlier complete report.
    if (text == startMarker)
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
        // An end marker after an overflow yields no report, and the earlier one is already gone.
        if (state == State::inside)
            complete = std::move (candidate);

        candidate.clear();
        state = State::outside;
        return;
    }

    if (state == State::inside)
    {
        // The +1 is the newline appended: with maximumReport 10, 6 bytes kept and a 4-byte line
        // make 11, which overflows.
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

std::optional<std::vector<juce::PluginDescription>> parseReport (const std::string& xml)
{
    const auto root = juce::XmlDocument::parse (juce::String::fromUTF8 (xml.data(), (int) xml.size()));

    // Bytes that do not parse as XML, or a root other than PluginList, give no descriptions.
    if (root == nullptr || ! root->hasTagName ("PluginList"))
        return std::nullopt;

    std::vector<juce::PluginDescription> descriptions;

    for (auto* element : root->getChildIterator())
    {
        juce::PluginDescription description;

        // Children that do not load are skipped; a list with none that load gives nullopt, like an
        // unparseable one.
        if (description.loadFromXml (*element))
            descriptions.push_back (description);
    }

    if (descriptions.empty())
        return std::nullopt;

    return descriptions;
}

} // namespace brimvax
