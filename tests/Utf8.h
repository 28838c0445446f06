/*
 * Encodes one code point as one to four UTF-8 bytes, picking the length from the value's range.
 */
#pragma once

#include <string>

// Appends one code point to a UTF-8 string.
inline void appendUtf8 (std::string& out, unsigned long cp)
{
    // For example, 0xC9 is below 0x800, so it becomes the two bytes 0xC3 and 0x89.
    if (cp < 0x80)         { out += (char) cp; }
    else if (cp < 0x800)   { out += (char) (0xc0 | cp >> 6); out += (char) (0x80 | (cp & 0x3f)); }
    else if (cp < 0x10000) { out += (char) (0xe0 | cp >> 12); out += (char) (0x80 | (cp >> 6 & 0x3f)); out += (char) (0x80 | (cp & 0x3f)); }
    else                   { out += (char) (0xf0 | cp >> 18); out += (char) (0x80 | (cp >> 12 & 0x3f));
                             out += (char) (0x80 | (cp >> 6 & 0x3f)); out += (char) (0x80 | (cp & 0x3f)); }
}
