#pragma once

// The load check for macOS binaries (Mach-O), from their bytes alone: a slice of a universal
// binary for this CPU (or an x86_64 one where Rosetta runs it), each LC_LOAD_DYLIB resolved as
// dyld resolves it (@rpath through the LC_RPATHs, @loader_path, @executable_path), and the minimum
// system version (LC_BUILD_VERSION, LC_VERSION_MIN_MACOSX). Built and tested everywhere on
// synthetic files; on macOS the libraries of the system are in dyld's shared cache, not on disk,
// so a path under /usr/lib or /System is taken as there. Every count, size and offset is checked
// against the file: a malformed file gives a verdict, never a fault.

#include "brimvax_LoadCheck.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brimvax
{

class MachOCheck
{
public:
    // The system the binary is to load on.
    struct System
    {
        std::uint32_t cpuType = 0;       // CPU_TYPE_ARM64 (0x0100000c), CPU_TYPE_X86_64 (0x01000007)
        bool rosetta = false;            // x86_64 code runs here too
        std::uint32_t version = 0;       // macOS's version as dyld encodes it: 14.2.1 is 0x000e0201
        std::function<bool (const std::string&)> exists;   // whether a file is there
    };

    // Exactly `count` bytes at `offset` of the binary; false when the file has not that many.
    using Reader = std::function<bool (std::uint64_t offset, void* into, std::uint64_t count)>;

    // What the binary at `binaryPath` (read through `read`), loaded by the program at
    // `executablePath`, needs that `system` lacks; empty when it can load.
    static std::vector<LoadNeed> check (const Reader& read, const std::string& binaryPath, const std::string& executablePath,
                                        const System& system);

    // "arm64", "x86_64", "i386", "ppc", ... for a Mach-O CPU type.
    static std::string cpuName (std::uint32_t cpuType);

    // "14.2.1" (or "14.2" when the last part is 0) of dyld's encoding.
    static std::string versionText (std::uint32_t version);
};

} // namespace brimvax
