/*
 * Decides from a Mach-O binary's headers alone whether this macOS can load it, reading bytes only
 * through the caller's Reader. check picks this CPU's slice from a universal or thin file, or the
 * x86_64 one under Rosetta. It reads that slice's load commands whole within fixed bounds and
 * gathers the minimum macOS version, the linked libraries and the rpaths. It reports a too-new
 * minimum and each non-weak library found nowhere; a header it cannot read gives a single format
 * need instead.
 */
#include "brimvax_MachOCheck.h"

#include <algorithm>
#include <cstring>

namespace brimvax
{

namespace machO
{

// The values of <mach-o/loader.h> and <mach-o/fat.h>, which only macOS has.
constexpr std::uint32_t fatMagic = 0xcafebabe, fatMagic64 = 0xcafebabf, magic32 = 0xfeedface, magic64 = 0xfeedfacf;
constexpr std::uint32_t cpuX86_64 = 0x01000007;
constexpr std::uint32_t loadDylib = 0xc, loadWeakDylib = 0x80000018, reexportDylib = 0x8000001f, loadUpwardDylib = 0x80000023,
                        rpath = 0x8000001c, buildVersion = 0x32, versionMinMacOS = 0x24;
constexpr std::uint32_t platformMacOS = 1;

// Bounds on what a header may claim: slice count, command count and command bytes (16 MiB), so a
// forged count cannot make the check allocate or loop without end.
constexpr std::uint32_t maxSlices = 64, maxCommands = 4096, maxCommandBytes = 16 << 20;

std::uint32_t bigEndian (const unsigned char* p)    { return (std::uint32_t) p[0] << 24 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 8 | p[3]; }
std::uint32_t littleEndian (const unsigned char* p) { return (std::uint32_t) p[3] << 24 | (std::uint32_t) p[2] << 16 | (std::uint32_t) p[1] << 8 | p[0]; }

std::string parentFolder (const std::string& path)
{
    const auto slash = path.rfind ('/');
    // A path with no slash has "." as its folder, and "/x" gives "/", because the max with 1 keeps
    // the leading slash.
    return slash == std::string::npos ? std::string (".") : path.substr (0, std::max<size_t> (slash, 1));
}

struct Slice
{
    std::uint32_t cpuType = 0;
    std::uint64_t offset = 0, size = 0;
};

} // namespace machO

std::string MachOCheck::cpuName (std::uint32_t cpuType)
{
    switch (cpuType)
    {
        case 7:          return "i386";
        case 0x01000007: return "x86_64";
        case 12:         return "arm";
        case 0x0100000c: return "arm64";
        case 0x0200000c: return "arm64_32";
        case 18:         return "ppc";
        case 0x01000012: return "ppc64";
        default:         return "CPU type " + std::to_string (cpuType);
    }
}

std::string MachOCheck::versionText (std::uint32_t version)
{
    // Packed as 16 bits major, 8 minor, 8 patch: 0x000E0000 gives "14.0" and 0x000D0501 gives
    // "13.5.1"; a zero patch is left out.
    const auto patch = version & 0xff;
    return std::to_string (version >> 16) + "." + std::to_string ((version >> 8) & 0xff) + (patch != 0 ? "." + std::to_string (patch) : "");
}

std::vector<LoadNeed> MachOCheck::check (const Reader& read, const std::string& binaryPath, const std::string& executablePath,
                                         const System& system)
{
    using namespace machO;
    const auto format = [] (const char* why) { return std::vector<LoadNeed> { { LoadNeed::Kind::format, why, {}, {} } }; };

    unsigned char head[8] {};

    if (! read (0, head, sizeof (head)))
        return format ("the binary is not a Mach-O file");

    // The slices: a universal binary's, or the file itself.
    std::vector<Slice> slices;

    if (const auto magic = bigEndian (head); magic == fatMagic || magic == fatMagic64)
    {
        const auto count = bigEndian (head + 4);
        // fat_arch entries are 20 bytes (cputype, subtype, offset, size, align); fat_arch_64
        // entries are 32, with a 64-bit offset and size.
        const auto entryBytes = magic == fatMagic ? 20u : 32u;

        if (count == 0 || count > maxSlices)
            return format ("the binary's universal header cannot be read");

        for (std::uint32_t i = 0; i < count; ++i)
        {
            unsigned char e[32] {};

            if (! read (8 + (std::uint64_t) i * entryBytes, e, entryBytes))
                return format ("the binary's universal header cannot be read");

            Slice s;
            s.cpuType = bigEndian (e);
            s.offset = magic == fatMagic ? bigEndian (e + 8) : (std::uint64_t) bigEndian (e + 8) << 32 | bigEndian (e + 12);
            s.size = magic == fatMagic ? bigEndian (e + 12) : (std::uint64_t) bigEndian (e + 16) << 32 | bigEndian (e + 20);
            slices.push_back (s);
        }
    }
    else if (const auto thin = littleEndian (head); thin == magic64 || thin == magic32)
    {
        // A thin file is one slice at offset 0 with no size bound; its CPU type is the word after
        // the magic.
        slices.push_back ({ littleEndian (head + 4), 0, ~(std::uint64_t) 0 });
    }
    else
    {
        return format ("the binary is not a Mach-O file");
    }

    // This CPU's slice, else one that Rosetta runs.
    auto chosen = std::find_if (slices.begin(), slices.end(), [&] (const Slice& s) { return s.cpuType == system.cpuType; });

    // An x86_64 slice is taken under Rosetta only when there is no native one.
    if (chosen == slices.end() && system.rosetta)
        chosen = std::find_if (slices.begin(), slices.end(), [] (const Slice& s) { return s.cpuType == cpuX86_64; });

    if (chosen == slices.end())
    {
        std::string names;

        for (size_t i = 0; i < slices.size(); ++i)
            names += (i == 0 ? "" : i + 1 == slices.size() ? " and " : ", ") + cpuName (slices[i].cpuType);

        // For i386 and x86_64 slices on an arm64 system without Rosetta, the name is "i386 and
        // x86_64" and has is "arm64 without Rosetta".
        return { { LoadNeed::Kind::machine, names, {}, cpuName (system.cpuType) + (system.rosetta ? "" : " without Rosetta") } };
    }

    // The slice's load commands, read whole within their bound.
    const auto at = chosen->offset;
    unsigned char header[32] {};

    if (! read (at, header, sizeof (header)) || (littleEndian (header) != magic64 && littleEndian (header) != magic32))
        return format ("the binary's Mach-O header cannot be read");

    const bool is64 = littleEndian (header) == magic64;
    const auto headerBytes = is64 ? 32u : 28u;
    // ncmds and sizeofcmds sit at bytes 16 and 20 in both layouts; the 64-bit header has one more
    // word.
    const auto count = littleEndian (header + 16), commandBytes = littleEndian (header + 20);

    // The clamp stops the subtraction from wrapping when a slice is smaller than its header, so
    // only zero command bytes fit. A thin file's unbounded size leaves only the 16 MiB bound.
    if (count > maxCommands || commandBytes > maxCommandBytes || commandBytes > chosen->size - std::min<std::uint64_t> (chosen->size, headerBytes))
        return format ("the binary's load commands cannot be read");

    std::string commands (commandBytes, '\0');

    if (! read (at + headerBytes, commands.data(), commandBytes))
        return format ("the binary's load commands lie outside the file");

    const auto* bytes = reinterpret_cast<const unsigned char*> (commands.data());

    // The text at `offset` of the command that begins at `start` and is `size` long.
    const auto textAt = [&] (std::uint32_t start, std::uint32_t size, std::uint32_t offset) -> std::string
    {
        if (offset >= size)
            return {};

        const auto* p = commands.data() + start + offset;
        // strnlen stops at the command's end, so a name without a NUL cannot run into the next
        // command; an offset past the end gives an empty name.
        return std::string (p, strnlen (p, size - offset));
    };

    struct Dylib
    {
        std::string name;
        bool weak;
    };

    std::vector<Dylib> dylibs;
    std::vector<std::string> rpaths;
    std::uint32_t minimum = 0;

    for (std::uint32_t i = 0, start = 0; i < count; ++i)
    {
        if ((std::uint64_t) start + 8 > commandBytes)
            return format ("the binary's load commands cannot be read");

        const auto cmd = littleEndian (bytes + start), size = littleEndian (bytes + start + 4);

        // Each command must hold at least its 8-byte cmd and size and lie within sizeofcmds, so
        // start always advances and stays inside the buffer.
        if (size < 8 || size > commandBytes - start)
            return format ("the binary's load commands cannot be read");

        // Fields past the command's size read as 0, so a truncated build-version command has
        // platform 0 and is ignored.
        const auto word = [&] (std::uint32_t offset) { return offset + 4 <= size ? littleEndian (bytes + start + offset) : 0u; };

        if (cmd == loadDylib || cmd == loadWeakDylib || cmd == reexportDylib || cmd == loadUpwardDylib)
            dylibs.push_back ({ textAt (start, size, word (8)), cmd == loadWeakDylib });
        else if (cmd == rpath)
            rpaths.push_back (textAt (start, size, word (8)));
        else if (cmd == buildVersion && word (8) == platformMacOS)
            minimum = word (12);
        else if (cmd == versionMinMacOS)
            minimum = word (8);

        start += size;
    }

    std::vector<LoadNeed> needs;

    // A system version of 0 means unknown and gives no system need.
    if (minimum > system.version && system.version != 0)
        needs.push_back ({ LoadNeed::Kind::system, "macOS " + versionText (minimum), {}, "macOS " + versionText (system.version) });

    const auto loaderFolder = parentFolder (binaryPath), executableFolder = parentFolder (executablePath);

    const auto expanded = [&] (const std::string& path)
    {
        // Only a leading token is replaced: @loader_path/../lib/x.dylib for binary /A/bin/p
        // becomes /A/bin/../lib/x.dylib.
        for (const auto& [token, folder] : { std::pair<std::string, std::string> { "@loader_path", loaderFolder }, { "@executable_path", executableFolder } })
            if (path.rfind (token, 0) == 0)
                return folder + path.substr (token.size());

        return path;
    };

    // dyld's shared cache holds the system's libraries, which are not files since macOS 11.
    const auto isThere = [&] (const std::string& path)
    {
        return path.rfind ("/usr/lib/", 0) == 0 || path.rfind ("/System/", 0) == 0 || system.exists (path);
    };

    for (const auto& d : dylibs)
    {
        bool found = false;

        if (d.name.rfind ("@rpath/", 0) == 0)
        {
            for (const auto& r : rpaths)
                found = found || isThere (expanded (r) + d.name.substr (6));
        }
        else
        {
            found = ! d.name.empty() && isThere (expanded (d.name));
        }

        // A weak library may be absent; any other miss, an empty name included, is a library need.
        if (! found && ! d.weak)
            needs.push_back ({ LoadNeed::Kind::library, d.name.empty() ? std::string ("a library it names unreadably") : d.name, {}, {} });
    }

    return needs;
}

} // namespace brimvax
