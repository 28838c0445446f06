#pragma once

// UTF-8 checks for text that the run did not make: file names and what plug-ins report.

#include <string>

namespace brimvax
{

// True for text that is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8 (const std::string&);

// The text with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string withValidUtf8 (const std::string&);

} // namespace brimvax
