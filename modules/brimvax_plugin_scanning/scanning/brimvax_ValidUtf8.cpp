#include "brimvax_ValidUtf8.h"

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

} // namespace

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
    std::string out;
    out.reserve (s.size());

    for (size_t i = 0; i < s.size();)
    {
        const auto n = validSequenceAt (s, i);

        if (n == 0)
        {
            out += "\xEF\xBF\xBD";
            ++i;
        }
        else
        {
            out.append (s, i, n);
            i += n;
        }
    }

    return out;
}

} // namespace brimvax
