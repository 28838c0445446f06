#pragma once

// Readable names of functions and types, from the mangled names that a plug-in's files and
// processes hold, for reasons. Bounded in time and memory whatever the name: a mangled C++ name
// of a few hundred bytes can stand for a demangled one of gigabytes (each substitution may
// repeat all that came before it), so the demangler's output is cut at a fixed size, and the
// demangling stopped there, not made in full and cut afterwards.
//
// Needs no framework: the diagnosis helper uses it too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimvax
{

// How long a readable name is at most, without the note that says it was cut.
constexpr size_t readableNameBytes = 240;

// Said after a name that was cut at readableNameBytes.
constexpr std::string_view nameCutNote = " [name cut]";

// Names longer than this are not demangled: the demangler's own work grows with the input's
// length and nesting.
constexpr size_t maxDemangledInputBytes = 256;

struct Demangled
{
    std::string text;      // at most the bound's bytes
    bool cut = false;      // the demangled form is longer: `text` is its start
};

// `mangled` (a C++ symbol, "_Z...", or a type's encoding, "St13runtime_error") demangled, with at
// most `bound` bytes of output made; nothing when it is not a valid mangled name, is longer than
// maxDemangledInputBytes or this C++ runtime offers no bounded demangler.
std::optional<Demangled> demangledWithin (std::string_view mangled, size_t bound);

// The name as a reason shows it: a C++ symbol demangled, anything else (and a C++ symbol that
// cannot be demangled) as it is; in either case cut at readableNameBytes, followed by
// nameCutNote when it was.
std::string readableSymbolName (std::string_view name);

} // namespace brimvax
