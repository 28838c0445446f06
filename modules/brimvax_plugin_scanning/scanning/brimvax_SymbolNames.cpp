#include "brimvax_SymbolNames.h"

#include <csetjmp>
#include <cstring>

#if defined (__GLIBCXX__)
// The C++ runtime's demangler with its output given to a callback piece by piece, as it prints
// (libsupc++, the one its verbose terminate handler uses): it takes no memory of the heap, so it
// can be left at any piece. __cxa_demangle, the only other entry, makes the whole name first.
extern "C" int __gcclibcxx_demangle_callback (const char*, void (*) (const char*, size_t, void*), void*);
#endif

namespace brimvax
{

namespace symbolNames
{

struct Output
{
    std::string text;
    size_t bound = 0;
    bool cut = false;
    std::jmp_buf full;
};

// Takes one piece of the demangled name; at the bound, stops the demangler where it is. Leaving
// it by longjmp skips only the demangler's own frames, which hold nothing to free or undo.
void take (const char* piece, size_t size, void* context)
{
    auto& out = *static_cast<Output*> (context);

    if (size > out.bound - out.text.size())
    {
        out.text.append (piece, out.bound - out.text.size());
        out.cut = true;
        std::longjmp (out.full, 1);
    }

    out.text.append (piece, size);
}

#if defined (__GLIBCXX__)
// Separate from demangledWithin, so that `out`, which the demangler changes, is no local of the
// function that calls setjmp.
int demangleInto (const char* mangled, Output& out)
{
    if (setjmp (out.full) != 0)
        return 0;

    return __gcclibcxx_demangle_callback (mangled, take, &out);
}
#endif

} // namespace symbolNames

std::optional<Demangled> demangledWithin (std::string_view mangled, size_t bound)
{
   #if defined (__GLIBCXX__)
    if (mangled.empty() || mangled.size() > maxDemangledInputBytes || mangled.find ('\0') != std::string_view::npos)
        return std::nullopt;

    const std::string terminated (mangled);
    symbolNames::Output out;
    out.bound = bound;
    out.text.reserve (bound);

    if (symbolNames::demangleInto (terminated.c_str(), out) != 0)
        return std::nullopt;

    return Demangled { std::move (out.text), out.cut };
   #else
    (void) mangled;
    (void) bound;
    return std::nullopt;
   #endif
}

std::string readableSymbolName (std::string_view name)
{
    Demangled readable { std::string (name.substr (0, readableNameBytes)), name.size() > readableNameBytes };

    if (name.substr (0, 2) == "_Z")
        if (auto d = demangledWithin (name, readableNameBytes))
            readable = std::move (*d);

    if (readable.cut)
        readable.text += nameCutNote;

    return readable.text;
}

} // namespace brimvax
