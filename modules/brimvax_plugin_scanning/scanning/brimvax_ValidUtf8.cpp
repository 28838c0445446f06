#include "brimvax_ValidUtf8.h"

#include <cstdio>

namespace brimvax
{

namespace
{

// The length of the valid UTF-8 sequence at `i`, or 0.
size_t validSequenceAt (const std::string& s, size_t i)
{
    const auto byte = [&] (size_t k) { return i + k < s.size() ? (unsigned char) s[i + k] : 0u; };
    const auto b0 = byte (0);
    const auto continuation = [&] (size_t k) { return (byte (k) & 0xC0) == 0x80; };

    if (b0 < 0x80)
        return 1;

    if (b0 >= 0xC2 && b0 <= 0xDF)
        return continuation (1) ? 2 : 0;

    if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        const auto b1 = byte (1);
        const bool ok = (b0 == 0xE0 ? b1 >= 0xA0 : true) && (b0 == 0xED ? b1 < 0xA0 : true);   // no overlong, no surrogate
        return ok && continuation (1) && continuation (2) ? 3 : 0;
    }

    if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        const auto b1 = byte (1);
        const bool ok = (b0 == 0xF0 ? b1 >= 0x90 : true) && (b0 == 0xF4 ? b1 < 0x90 : true);   // no overlong, nothing past U+10FFFF
        return ok && continuation (1) && continuation (2) && continuation (3) ? 4 : 0;
    }

    return 0;
}

std::uint32_t codePointAt (const std::string& s, size_t i, size_t length)
{
    if (length == 1)
        return (unsigned char) s[i];

    std::uint32_t value = (unsigned char) s[i] & (0xffu >> (length + 1));

    for (size_t k = 1; k < length; ++k)
        value = (value << 6) | ((unsigned char) s[i + k] & 0x3fu);

    return value;
}

// The text rebuilt a sequence at a time: what is not valid UTF-8 as U+FFFD, each valid sequence
// (at i, n bytes long) as `append` writes it.
template <typename Append>
std::string rebuilt (const std::string& s, Append&& append)
{
    std::string out;
    out.reserve (s.size());

    for (size_t i = 0; i < s.size();)
    {
        const auto n = validSequenceAt (s, i);

        if (n == 0)
        {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }

        append (out, i, n);
        i += n;
    }

    return out;
}

} // namespace

bool isHiddenCharacter (std::uint32_t c)
{
    if (c == '\t')
        return false;

    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;

    // Format characters (Unicode's category Cf), the line and paragraph separators, and the
    // fillers that show nothing. Written out: the C++ library has no Unicode categories, and
    // JUCE's core none for these.
    static constexpr std::uint32_t ranges[][2] {
        { 0x00ad, 0x00ad }, { 0x034f, 0x034f }, { 0x0600, 0x0605 }, { 0x061c, 0x061c }, { 0x06dd, 0x06dd }, { 0x070f, 0x070f },
        { 0x0890, 0x0891 }, { 0x08e2, 0x08e2 }, { 0x115f, 0x1160 }, { 0x17b4, 0x17b5 }, { 0x180b, 0x180f }, { 0x200b, 0x200f },
        { 0x2028, 0x202e }, { 0x2060, 0x206f }, { 0x3164, 0x3164 }, { 0xfeff, 0xfeff }, { 0xffa0, 0xffa0 }, { 0xfff9, 0xfffb },
        { 0x110bd, 0x110bd }, { 0x110cd, 0x110cd }, { 0x13430, 0x1343f }, { 0x1bca0, 0x1bca3 }, { 0x1d173, 0x1d17a },
        { 0xe0000, 0xe007f }
    };

    for (const auto& [first, last] : ranges)
        if (c >= first && c <= last)
            return true;

    return false;
}

std::string visibleText (const std::string& s, bool keepLineBreaks)
{
    return rebuilt (s, [&] (std::string& out, size_t i, size_t n)
    {
        const auto c = codePointAt (s, i, n);

        if (! isHiddenCharacter (c) || (keepLineBreaks && c == '\n'))
            out.append (s, i, n);
        else if (c == '\n' || c == '\r')
            out += c == '\n' ? "\\n" : "\\r";
        else
        {
            char escape[16];
            std::snprintf (escape, sizeof (escape), c < 0x80 ? "\\x%02x" : c <= 0xffff ? "\\u%04x" : "\\U%08x", (unsigned) c);
            out += escape;
        }
    });
}

bool isValidUtf8 (const std::string& s)
{
    for (size_t i = 0; i < s.size();)
    {
        const auto n = validSequenceAt (s, i);

        if (n == 0)
            return false;

        i += n;
    }

    return true;
}

std::string withValidUtf8 (const std::string& s)
{
    return rebuilt (s, [&] (std::string& out, size_t i, size_t n) { out.append (s, i, n); });
}

} // namespace brimvax
