#pragma once

// Text that the run did not make (file names, what plug-ins report and print): UTF-8 checks, and
// the text as it is shown to people.

#include <cstdint>
#include <string>

namespace brimvax
{

// True for text that is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8 (const std::string&);

// The text with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string withValidUtf8 (const std::string&);

// True for a character that does something other than show itself: a control character (C0, DEL,
// C1, and so the start of every escape sequence), a bidirectional control (U+061C, U+200E-U+200F,
// U+202A-U+202E, U+2066-U+2069), or an invisible format character (U+00AD, U+200B-U+200D,
// U+2028-U+2029, U+2060-U+2064, U+FEFF, the tags, ...); a tab is shown as it is.
bool isHiddenCharacter (std::uint32_t codePoint);

// The text as it is shown on a terminal or in a window: each hidden character as a visible escape
// (\n, \r, \x1b, \u202e, \U000e0001), the rest as it is; sequences that are not valid UTF-8 as
// U+FFFD. With `keepLineBreaks`, line feeds stay (for text shown as several lines).
std::string visibleText (const std::string&, bool keepLineBreaks = false);

} // namespace brimvax
