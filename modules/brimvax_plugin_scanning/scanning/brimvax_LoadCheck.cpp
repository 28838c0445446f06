#include "brimvax_LoadCheck.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#if defined (__linux__)
 #include <elf.h>
 #include <sys/stat.h>
#endif

namespace brimvax
{

namespace
{

constexpr std::pair<LoadNeed::Kind, const char*> needKindNames[] {
    { LoadNeed::Kind::machine, "machine" },
    { LoadNeed::Kind::format, "format" },
    { LoadNeed::Kind::library, "library" },
    { LoadNeed::Kind::version, "version" },
    { LoadNeed::Kind::symbol, "symbol" },
    { LoadNeed::Kind::system, "system" },
};

std::string fileNameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// The numbers of a version name's tail ("2.38" of "GLIBC_2.38"); empty when it has none.
std::vector<long> versionNumbers (const std::string& tail)
{
    std::vector<long> numbers;

    for (size_t at = 0; at < tail.size();)
    {
        if (! std::isdigit ((unsigned char) tail[at]))
            return {};

        size_t end = at;
        while (end < tail.size() && std::isdigit ((unsigned char) tail[end]) && end - at < 9)
            ++end;

        numbers.push_back (std::strtol (tail.substr (at, end - at).c_str(), nullptr, 10));
        at = end;

        if (at < tail.size() && tail[at] != '.')
            return {};

        at += at < tail.size() ? 1 : 0;
    }

    return numbers;
}

// "GLIBC_" of "GLIBC_2.38": up to the last '_' (or the first digit when there is none).
std::string familyOf (const std::string& version)
{
    if (const auto underscore = version.rfind ('_'); underscore != std::string::npos)
        return version.substr (0, underscore + 1);

    const auto digit = version.find_first_of ("0123456789");
    return version.substr (0, digit == std::string::npos ? version.size() : digit);
}

// "a", "a and b", "a, b, and c"; "a, which ..., and b" when the first has a clause of its own.
std::string listed (const std::vector<std::string>& items)
{
    std::string text;
    const bool pair = items.size() == 2 && items[0].find (", ") == std::string::npos;

    for (size_t i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            text += pair ? " and " : i + 1 == items.size() ? ", and " : ", ";

        text += items[i];
    }

    return text;
}

// "a", "a and b", "a, b and c": names within one item of the list.
std::string joinedNames (const std::vector<std::string>& names)
{
    std::string text;

    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];

    return text;
}

constexpr size_t maxSymbolsNamed = 5, maxLibrariesNamed = 5;

// Of each kind, the missing libraries and symbols a verdict keeps: the loader stops at the first,
// and a person reads a few; a crafted file may name thousands.
constexpr size_t maxNeedsKept = 256;
const std::string tooLargeToCheck = "too large to check: ";
const std::string notReadable = "not a regular file that can be read", otherMachine = "built for another machine";

// The folder $LIB names: the multiarch one where the system has it (Debian and its derivatives),
// else that of the word size.
const std::string& libToken()
{
    static const std::string lib = []
    {
       #if defined (__x86_64__)
        const std::string multiarch = "lib/x86_64-linux-gnu";
       #elif defined (__aarch64__)
        const std::string multiarch = "lib/aarch64-linux-gnu";
       #else
        const std::string multiarch;
       #endif
        struct stat info {};
        return ! multiarch.empty() && stat (("/" + multiarch).c_str(), &info) == 0 ? multiarch : std::string (sizeof (void*) == 8 ? "lib64" : "lib");
    }();

    return lib;
}

// `text` with $ORIGIN (or ${ORIGIN}) replaced by `origin` and $LIB (or ${LIB}) by its folder.
std::string expandedTokens (std::string text, const std::string& origin)
{
    for (const auto& [token, value] : { std::pair<const char*, const std::string*> { "${ORIGIN}", &origin }, { "$ORIGIN", &origin },
                                        { "${LIB}", &libToken() }, { "$LIB", &libToken() } })
        for (auto p = text.find (token); p != std::string::npos; p = text.find (token, p + value->size()))
            text.replace (p, std::strlen (token), *value);

    return text;
}
constexpr size_t maxObjectsInTree = 512;   // a binary's tree, as loaded

} // namespace

const char* nameOf (LoadNeed::Kind kind)
{
    for (const auto& [k, name] : needKindNames)
        if (k == kind)
            return name;

    return "unknown";
}

std::optional<LoadNeed::Kind> loadNeedKindNamed (const std::string& name)
{
    for (const auto& [k, n] : needKindNames)
        if (name == n)
            return k;

    return std::nullopt;
}

bool LoadBasis::unchanged (const std::string& libraryPathNow, Stamps* stamps) const
{
    if (libraryPath != libraryPathNow)
        return false;

    return std::all_of (files.begin(), files.end(), [stamps] (const Entry& e)
    {
        return (stamps != nullptr ? stamps->of (e.path) : stampOf (e.path)) == e.stamp;
    });
}

const std::optional<FileStamp>& LoadBasis::Stamps::of (const std::string& path)
{
    const auto known = seen.find (path);
    return known != seen.end() ? known->second : seen.emplace (path, stampOf (path)).first->second;
}

//==============================================================================
std::string LoadCheck::reasonFor (const std::vector<LoadNeed>& needs)
{
    if (needs.empty())
        return {};

    const std::string prefix = "cannot load on this system: ";

    for (const auto& n : needs)
    {
        if (n.kind == LoadNeed::Kind::machine)
            return prefix + (n.name.rfind ("s390", 0) == 0 || (! n.name.empty() && std::strchr ("aeiox", n.name[0]) != nullptr) ? "an " : "a ") + n.name
                   + " binary; this system runs " + n.has;

        // A file too large to check may well load: it is refused for what it costs, not for a need.
        if (n.kind == LoadNeed::Kind::format)
            return n.name.find (tooLargeToCheck) != std::string::npos ? n.name : prefix + n.name;
    }

    // One item per library that lacks versions (in the order first needed), one per library
    // that is missing, and one for the symbols that nothing defines.
    struct Item
    {
        LoadNeed::Kind kind;
        std::string library;
        std::vector<std::string> names, has;
    };

    std::vector<Item> items;
    std::vector<std::string> symbols;
    std::unordered_set<std::string> symbolsNamed;
    size_t librariesMissing = 0;

    for (const auto& n : needs)
    {
        // A symbol that several objects need is named once.
        if (n.kind == LoadNeed::Kind::symbol)
        {
            if (symbolsNamed.insert (n.name).second)
                symbols.push_back (n.name);

            continue;
        }

        if (n.kind == LoadNeed::Kind::library && ++librariesMissing > maxLibrariesNamed)
            continue;

        auto item = std::find_if (items.begin(), items.end(), [&] (const Item& i)
                                  { return n.kind == LoadNeed::Kind::version && i.kind == n.kind && i.library == n.library; });

        if (item == items.end())
            item = items.insert (items.end(), Item { n.kind, n.library, {}, {} });

        if (std::find (item->names.begin(), item->names.end(), n.name) == item->names.end())
            item->names.push_back (n.name);

        if ((n.kind != LoadNeed::Kind::library || ! n.has.empty()) && std::find (item->has.begin(), item->has.end(), n.has) == item->has.end())
            item->has.push_back (n.has);
    }

    std::vector<std::string> texts;
    bool firstVersions = true;
    const auto n0Has = [] (const Item& item) { return item.has.empty() ? std::string() : item.has.front(); };

    for (const auto& item : items)
    {
        if (item.kind == LoadNeed::Kind::system)
        {
            texts.push_back (item.names.front() + " (this system runs " + n0Has (item) + ")");
            continue;
        }

        if (item.kind == LoadNeed::Kind::library)
        {
            texts.push_back (item.names.front() + (item.library.empty() ? "" : " (needed by " + item.library + ")")
                             + (item.has.empty() ? ", which is not installed" : ", which is installed only for another ELF class (wrong ELF class: " + item.has.front() + ")"));
            continue;
        }

        std::vector<std::string> has;

        for (const auto& h : item.has)
            if (! h.empty())
                has.push_back (h);

        // The first names the library whose versions these are: this system's libm may go up to
        // an older version than its C library.
        const auto mine = "this system's " + item.library;
        const auto what = has.empty() ? (firstVersions ? mine + " has none of them" : std::string ("none of them"))
                                      : (firstVersions ? mine + " goes up to " : std::string ("up to ")) + joinedNames (has);
        texts.push_back (joinedNames (item.names) + " from " + item.library + " (" + what + ")");
        firstVersions = false;
    }

    // A verdict keeps at most maxNeedsKept of a kind: one that has that many may have had more.
    const auto more = [] (size_t all, size_t named)
    {
        return (all >= maxNeedsKept ? "at least " : "") + std::to_string (all - named) + " more";
    };

    if (librariesMissing > maxLibrariesNamed)
        texts.push_back (more (librariesMissing, maxLibrariesNamed) + " libraries that are not installed");

    if (! symbols.empty())
    {
        auto named = std::vector<std::string> (symbols.begin(), symbols.begin() + (long) std::min (symbols.size(), maxSymbolsNamed));

        if (symbols.size() > maxSymbolsNamed)
            named.push_back (more (symbols.size(), maxSymbolsNamed));

        texts.push_back ((symbols.size() == 1 ? "the symbol " : "the symbols ") + joinedNames (named)
                         + (symbols.size() == 1 ? ", which no library defines" : ", which no library defines"));
    }

    return prefix + "needs " + listed (texts);
}

std::vector<std::string> LoadCheck::folderList (const std::string& list, const std::string& origin)
{
    std::vector<std::string> folders;

    for (size_t at = 0; at <= list.size();)
    {
        auto end = list.find (':', at);
        end = end == std::string::npos ? list.size() : end;
        auto folder = expandedTokens (list.substr (at, end - at), origin);
        at = end + 1;

        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();

        if (! folder.empty())
            folders.push_back (std::move (folder));
    }

    return folders;
}

std::string LoadCheck::highestOfFamily (const std::vector<std::string>& defined, const std::string& needed)
{
    const auto family = familyOf (needed);
    std::string best;
    std::vector<long> bestNumbers;

    for (const auto& d : defined)
    {
        if (d.size() <= family.size() || d.compare (0, family.size(), family) != 0)
            continue;

        const auto numbers = versionNumbers (d.substr (family.size()));

        if (! numbers.empty() && (best.empty() || numbers > bestNumbers))
        {
            best = d;
            bestNumbers = numbers;
        }
    }

    return best;
}

std::string LoadCheck::machineName (int machine, bool is64)
{
    switch (machine)
    {
        case 3:   return "i386";
        case 62:  return is64 ? "x86_64" : "32-bit x86_64";
        case 183: return "aarch64";
        case 40:  return "32-bit arm";
        case 243: return is64 ? "riscv64" : "riscv32";
        case 21:  return "ppc64";
        case 20:  return "ppc";
        case 22:  return "s390x";
        case 8:   return is64 ? "mips64" : "mips";
        case 258: return "loongarch64";
        case 2:   return "sparc";
        case 43:  return "sparc64";
        default:  return "machine " + std::to_string (machine);
    }
}

int LoadCheck::thisMachine()
{
   #if defined (__x86_64__)
    return 62;
   #elif defined (__aarch64__)
    return 183;
   #elif defined (__i386__)
    return 3;
   #elif defined (__arm__)
    return 40;
   #elif defined (__riscv)
    return 243;
   #else
    return -1;
   #endif
}

bool LoadCheck::thisIs64()
{
    return sizeof (void*) == 8;
}

//==============================================================================
#if defined (__linux__)

namespace loadCheck
{

// Bounds on what one file may make us read or keep. The largest libraries of a desktop system
// (LLVM's, a browser engine's) have some 100,000 dynamic symbols in 10-20 MiB of tables and a few
// hundred version entries: each bound is several times that, and a file beyond one is a verdict
// that says so, read no further.
constexpr unsigned maxSegments = 1024;
constexpr std::uint64_t maxDynamicEntries = 1 << 16;
constexpr std::uint64_t maxStringBytes = 64 << 20;
constexpr std::uint64_t maxSymbols = 1 << 20;
constexpr unsigned maxVersionEntries = 1 << 14;   // version definitions and needs, with their entries
constexpr size_t maxNameLength = 4096;
constexpr std::uint64_t maxBytesRead = 160 << 20;     // of one file, all its tables together
constexpr std::uint64_t maxNameBytesKept = 64 << 20;  // the distinct names kept of one file
constexpr auto maxReadTime = std::chrono::seconds (30);

struct Segment
{
    std::uint64_t address, offset, size;
};

// Reads one ELF64 little-endian file of this system's machine through the bounded reader of
// brimvax_ElfSymbols.cpp (which shares this translation unit), trusting none of its numbers.
class ObjectReader
{
public:
    ObjectReader (const elfSymbols::ElfFile& f, bool programToo, const std::atomic<bool>* stopFlag)
        : file (f), program (programToo), stop (stopFlag), deadline (std::chrono::steady_clock::now() + maxReadTime) {}

    std::optional<LoadCheck::Object> read (std::string& problem, LoadCheck::Object* header)
    {
        auto object = readObject (problem, header);

        if (overBudget.empty())
            return object;

        problem = overBudget;
        return std::nullopt;
    }

private:

    std::optional<LoadCheck::Object> readObject (std::string& problem, LoadCheck::Object* header)
    {
        unsigned char ident[20] {};

        if (! get (0, ident, sizeof (ident)) || std::memcmp (ident, ELFMAG, SELFMAG) != 0
            || (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) || (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB))
            return fail (problem, "not an ELF file");

        const bool little = ident[EI_DATA] == ELFDATA2LSB;
        const auto u16 = [little] (const unsigned char* p) { return little ? p[0] | p[1] << 8 : p[1] | p[0] << 8; };
        object.is64 = ident[EI_CLASS] == ELFCLASS64;
        object.littleEndian = little;
        object.type = u16 (ident + 16);
        object.machine = u16 (ident + 18);

        if (header != nullptr)
            *header = object;

        if (! object.is64 || ! little || object.machine != LoadCheck::thisMachine() || ! LoadCheck::thisIs64())
            return fail (problem, otherMachine.c_str());

        Elf64_Ehdr eh {};

        if (! get (0, &eh, sizeof (eh)))
            return fail (problem, "its ELF header is cut short");

        if (eh.e_type != ET_DYN && ! (program && eh.e_type == ET_EXEC))
            return fail (problem, eh.e_type == ET_EXEC ? "a program, not a shared library" : "not a shared library");

        if (eh.e_phentsize != sizeof (Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > maxSegments)
            return fail (problem, "its program headers cannot be read");

        std::vector<Elf64_Phdr> headers (eh.e_phnum);

        if (! get (eh.e_phoff, headers.data(), headers.size() * sizeof (Elf64_Phdr)))
            return fail (problem, "its program headers lie outside the file");

        std::optional<Elf64_Phdr> dynamic;

        for (const auto& h : headers)
        {
            if (h.p_type == PT_LOAD)
                segments.push_back ({ h.p_vaddr, h.p_offset, h.p_filesz });
            else if (h.p_type == PT_DYNAMIC && ! dynamic)
                dynamic = h;
        }

        if (segments.empty())
            return fail (problem, "it has nothing to load");

        if (! dynamic)
            return std::move (object);   // needs nothing, defines nothing for others

        if (! readDynamic (*dynamic, problem))
            return std::nullopt;

        return std::move (object);
    }

    // Every read of the file goes through here, and counts against its budget: once the budget
    // is spent, the time is up or the run is stopped, nothing more is read and the file's
    // verdict says why.
    bool get (std::uint64_t offset, void* into, std::uint64_t count)
    {
        if (! affords (count))
            return false;

        bytesRead += count;
        return file.read (offset, into, count);
    }

    bool affords (std::uint64_t count)
    {
        if (! overBudget.empty())
            return false;

        if (count > maxBytesRead - bytesRead)
            overBudget = tooLargeToCheck + std::string ("its dynamic tables come to over ") + std::to_string (maxBytesRead >> 20) + " MiB";
        else if ((++reads & 255) == 0 && std::chrono::steady_clock::now() > deadline)
            overBudget = tooLargeToCheck + std::string ("reading its dynamic tables takes over ") + std::to_string (maxReadTime.count()) + " s";
        else if (stop != nullptr && stop->load (std::memory_order_relaxed))
            overBudget = "not read to its end: the run was stopped";

        return overBudget.empty();
    }

    // One more entry of the version lists walked.
    bool walks()
    {
        if (++walked <= maxVersionEntries)
            return overBudget.empty();

        if (overBudget.empty())
            overBudget = tooLargeToCheck + std::string ("its symbol version lists have over ") + std::to_string (maxVersionEntries) + " entries";

        return false;
    }

    // A distinct name kept of the file.
    bool keeps (std::string_view name)
    {
        nameBytesKept += name.size();

        if (nameBytesKept <= maxNameBytesKept)
            return true;

        if (overBudget.empty())
            overBudget = tooLargeToCheck + std::string ("its symbols' names come to over ") + std::to_string (maxNameBytesKept >> 20) + " MiB";

        return false;
    }

    std::optional<LoadCheck::Object> fail (std::string& problem, const char* why)
    {
        problem = why;
        return std::nullopt;
    }

    std::optional<std::uint64_t> offsetOf (std::uint64_t address, std::uint64_t bytes = 1) const
    {
        for (const auto& s : segments)
            if (address >= s.address && address - s.address < s.size && bytes <= s.size - (address - s.address))
                return s.offset + (address - s.address);

        return std::nullopt;
    }

    // The string at `offset` of the dynamic string table; nullopt when it does not end in it.
    std::optional<std::string_view> viewAt (std::uint64_t offset) const
    {
        if (offset >= strings.size())
            return std::nullopt;

        const auto room = std::min<std::uint64_t> (strings.size() - offset, maxNameLength);
        const auto length = strnlen (strings.data() + offset, (size_t) room);
        return length < room ? std::optional<std::string_view> (std::string_view (strings.data() + offset, length)) : std::nullopt;
    }

    std::optional<std::string> stringAt (std::uint64_t offset) const
    {
        const auto view = viewAt (offset);
        return view ? std::optional<std::string> (std::string (*view)) : std::nullopt;
    }

    bool readDynamic (const Elf64_Phdr& dynamicHeader, std::string& problem)
    {
        const auto count = std::min<std::uint64_t> (dynamicHeader.p_filesz / sizeof (Elf64_Dyn), maxDynamicEntries);
        std::vector<Elf64_Dyn> entries ((size_t) count);

        if (! get (dynamicHeader.p_offset, entries.data(), entries.size() * sizeof (Elf64_Dyn)))
            return fail (problem, "its dynamic section lies outside the file"), false;

        std::uint64_t stringTable = 0, stringBytes = 0, symbolTable = 0, hash = 0, gnuHash = 0, versym = 0;
        std::uint64_t verneed = 0, verneedCount = 0, verdef = 0, verdefCount = 0;
        std::optional<std::uint64_t> soname, rpath, runpath;
        std::vector<std::uint64_t> needed;

        for (const auto& d : entries)
        {
            if (d.d_tag == DT_NULL)
                break;

            const auto v = d.d_un.d_val;

            switch (d.d_tag)
            {
                case DT_NEEDED:      needed.push_back (v); break;
                case DT_STRTAB:      stringTable = v; break;
                case DT_STRSZ:       stringBytes = v; break;
                case DT_SYMTAB:      symbolTable = v; break;
                case DT_HASH:        hash = v; break;
                case DT_GNU_HASH:    gnuHash = v; break;
                case DT_VERSYM:      versym = v; break;
                case DT_VERNEED:     verneed = v; break;
                case DT_VERNEEDNUM:  verneedCount = v; break;
                case DT_VERDEF:      verdef = v; break;
                case DT_VERDEFNUM:   verdefCount = v; break;
                case DT_SONAME:      soname = v; break;
                case DT_RPATH:       rpath = v; break;
                case DT_RUNPATH:     runpath = v; break;
                default:             break;
            }
        }

        if (stringBytes > maxStringBytes)
            return fail (problem, "its string table is larger than any library's"), false;

        const auto stringsAt = offsetOf (stringTable, std::max<std::uint64_t> (stringBytes, 1));

        if (stringTable == 0 || ! stringsAt)
            return needed.empty() ? true : (fail (problem, "its dynamic section has no string table"), false);

        if (! affords (stringBytes))
            return true;   // said by read()

        strings.resize ((size_t) stringBytes);

        if (! get (*stringsAt, strings.data(), stringBytes))
            return fail (problem, "its string table lies outside the file"), false;

        // Each name once: the loader loads a library once however often it is named.
        std::unordered_set<std::string_view> neededOnce;

        for (const auto n : needed)
        {
            const auto name = viewAt (n);

            if (! name || name->empty())
                return fail (problem, "it names a library it needs unreadably"), false;

            if (neededOnce.insert (*name).second && keeps (*name))
                object.needed.emplace_back (*name);
        }

        object.soname = soname ? stringAt (*soname).value_or ("") : "";
        object.rpath = rpath ? stringAt (*rpath).value_or ("") : "";
        object.runpath = runpath ? stringAt (*runpath).value_or ("") : "";

        if (verdef != 0)
            readVersionDefinitions (verdef, verdefCount);

        if (verneed != 0)
            readVersionNeeds (verneed, verneedCount);

        if (symbolTable != 0)
            readSymbols (symbolTable, symbolCount (hash, gnuHash), versym);

        return true;
    }

    void readVersionDefinitions (std::uint64_t address, std::uint64_t count)
    {
        auto at = offsetOf (address);

        for (std::uint64_t i = 0; at && i < count && walks(); ++i)
        {
            Elf64_Verdef d {};
            Elf64_Verdaux a {};

            if (! get (*at, &d, sizeof (d)) || (d.vd_cnt > 0 && ! get (*at + d.vd_aux, &a, sizeof (a))))
                return;

            if (d.vd_cnt > 0 && (d.vd_flags & VER_FLG_BASE) == 0)
                if (const auto name = stringAt (a.vda_name); name && keeps (*name))
                    object.versionsDefined.push_back (*name);

            if (d.vd_next == 0)
                return;

            at = *at + d.vd_next;
        }
    }

    void readVersionNeeds (std::uint64_t address, std::uint64_t count)
    {
        auto at = offsetOf (address);

        for (std::uint64_t i = 0; at && i < count && walks(); ++i)
        {
            Elf64_Verneed n {};

            if (! get (*at, &n, sizeof (n)))
                return;

            const auto fileName = stringAt (n.vn_file).value_or ("");
            auto auxAt = *at + n.vn_aux;

            for (unsigned j = 0; j < n.vn_cnt && walks(); ++j)
            {
                Elf64_Vernaux a {};

                if (! get (auxAt, &a, sizeof (a)))
                    return;

                if (const auto version = stringAt (a.vna_name); version && keeps (*version) && keeps (fileName))
                {
                    object.versionsNeeded.push_back ({ fileName, *version, (a.vna_flags & VER_FLG_WEAK) != 0 });
                    neededByIndex[(std::uint16_t) (a.vna_other & 0x7fff)] = object.versionsNeeded.size() - 1;
                }

                if (a.vna_next == 0)
                    break;

                auxAt += a.vna_next;
            }

            if (n.vn_next == 0)
                return;

            at = *at + n.vn_next;
        }
    }

    std::optional<std::uint32_t> word (std::uint64_t address)
    {
        std::uint32_t w = 0;
        const auto at = offsetOf (address, sizeof (w));
        return at && get (*at, &w, sizeof (w)) ? std::optional<std::uint32_t> (w) : std::nullopt;
    }

    // How many dynamic symbols there are: DT_HASH says; DT_GNU_HASH, by its last chain.
    std::uint64_t symbolCount (std::uint64_t hash, std::uint64_t gnuHash)
    {
        if (hash != 0)
            return word (hash + 4).value_or (0);

        if (gnuHash == 0)
            return 0;

        const auto buckets = word (gnuHash), firstSymbol = word (gnuHash + 4), bloomWords = word (gnuHash + 8);

        if (! buckets || ! firstSymbol || ! bloomWords || *buckets > maxSymbols || *bloomWords > maxSymbols)
            return 0;

        const auto bucketsAt = gnuHash + 16 + (std::uint64_t) *bloomWords * 8;
        std::vector<std::uint32_t> bucket (*buckets);
        const auto at = offsetOf (bucketsAt, bucket.size() * 4);

        if (bucket.empty() || ! at || ! get (*at, bucket.data(), bucket.size() * 4))
            return 0;

        const auto last = *std::max_element (bucket.begin(), bucket.end());

        if (last < *firstSymbol)
            return *firstSymbol;

        // The chain of the highest bucket ends at the last symbol: its low bit marks the end.
        const auto chainsAt = bucketsAt + (std::uint64_t) *buckets * 4;

        std::uint32_t chain[256];

        for (std::uint64_t index = last; index < maxSymbols;)
        {
            const auto chainAt = chainsAt + (index - *firstSymbol) * 4;
            auto n = std::size (chain);

            // Near the end of the segment, fewer words.
            while (n > 0 && ! offsetOf (chainAt, n * 4))
                n /= 2;

            const auto at = offsetOf (chainAt, n * 4);

            if (n == 0 || ! at || ! get (*at, chain, n * 4))
                return 0;

            for (size_t k = 0; k < n; ++k)
                if ((chain[k] & 1) != 0)
                    return index + k + 1;

            index += n;
        }

        return 0;
    }

    void readSymbols (std::uint64_t address, std::uint64_t count, std::uint64_t versymAddress)
    {
        count = std::min (count, maxSymbols);

        if (! affords (count * (sizeof (Elf64_Sym) + 2)))
            return;

        std::vector<Elf64_Sym> symbols ((size_t) count);
        const auto at = offsetOf (address, std::max<std::uint64_t> (count, 1) * sizeof (Elf64_Sym));

        if (count == 0 || ! at || ! get (*at, symbols.data(), count * sizeof (Elf64_Sym)))
            return;

        std::vector<std::uint16_t> versions;

        if (const auto vat = versymAddress != 0 ? offsetOf (versymAddress, count * 2) : std::nullopt)
        {
            versions.resize ((size_t) count);

            if (! get (*vat, versions.data(), count * 2))
                versions.clear();
        }

        // Each name kept once, however many symbols name it.
        std::unordered_set<std::string_view> definedOnce, definedHiddenOnce, undefinedOnce;

        for (size_t i = 1; i < symbols.size() && overBudget.empty(); ++i)
        {
            const auto& s = symbols[i];
            const auto bind = ELF64_ST_BIND (s.st_info), type = ELF64_ST_TYPE (s.st_info);
            const auto version = versions.empty() ? 1 : versions[i] & 0x7fff;
            // The loader binds a reference that names no version to a hidden definition of the
            // first version after the base (index 2) too, but to none of a later one.
            const bool hidden = ! versions.empty() && (versions[i] & 0x8000) != 0 && version >= 3;
            const auto name = s.st_name != 0 ? viewAt (s.st_name) : std::nullopt;

            if (! name || name->empty())
                continue;

            if (s.st_shndx == SHN_UNDEF)
            {
                if (bind != STB_GLOBAL || ! undefinedOnce.insert (*name).second || ! keeps (*name))
                    continue;

                LoadCheck::Object::Undefined u { std::string (*name), {}, {} };

                if (const auto need = neededByIndex.find ((std::uint16_t) version); version >= 2 && need != neededByIndex.end())
                {
                    u.file = object.versionsNeeded[need->second].file;
                    u.version = object.versionsNeeded[need->second].version;
                }

                object.undefined.push_back (std::move (u));
            }
            else if ((bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) && version != 0
                     && type != STT_SECTION && type != STT_FILE
                     && (ELF64_ST_VISIBILITY (s.st_other) == STV_DEFAULT || ELF64_ST_VISIBILITY (s.st_other) == STV_PROTECTED)
                     && (hidden ? definedHiddenOnce : definedOnce).insert (*name).second && keeps (*name))
            {
                (hidden ? object.definedHidden : object.defined).emplace_back (*name);
            }
        }

        for (auto* names : { &object.defined, &object.definedHidden })
        {
            std::sort (names->begin(), names->end());
            names->erase (std::unique (names->begin(), names->end()), names->end());
        }

        // A name that also has a default version is bound to that one.
        std::vector<std::string> onlyHidden;
        std::set_difference (object.definedHidden.begin(), object.definedHidden.end(), object.defined.begin(), object.defined.end(),
                             std::back_inserter (onlyHidden));
        object.definedHidden = std::move (onlyHidden);
    }

    const elfSymbols::ElfFile& file;
    const bool program;
    const std::atomic<bool>* stop;
    const std::chrono::steady_clock::time_point deadline;
    std::uint64_t bytesRead = 0, reads = 0, walked = 0, nameBytesKept = 0;
    std::string overBudget;   // why the reading ended early; empty: it did not
    LoadCheck::Object object;
    std::vector<Segment> segments;
    std::string strings;
    std::unordered_map<std::uint16_t, size_t> neededByIndex;
};

// The loader's cache, /etc/ld.so.cache in glibc's format since 2.32 ("glibc-ld.so.cache1.1", alone
// or after the old format): each library name with the paths that have it, in the cache's order.
std::unordered_map<std::string, std::vector<std::string>> readLoaderCache (const std::string& path)
{
    std::unordered_map<std::string, std::vector<std::string>> names;
    const elfSymbols::ElfFile file (path);

    if (! file.valid() || file.size > maxStringBytes)
        return names;

    std::string bytes ((size_t) file.size, '\0');

    if (! file.read (0, bytes.data(), bytes.size()))
        return names;

    static constexpr char oldMagic[] = "ld.so-1.7.0", newMagic[] = "glibc-ld.so.cache1.1";
    size_t start = 0;

    if (bytes.compare (0, sizeof (oldMagic) - 1, oldMagic) == 0 && bytes.size() >= 16)
    {
        std::uint32_t oldCount = 0;
        std::memcpy (&oldCount, bytes.data() + 12, 4);
        start = (16 + (size_t) oldCount * 12 + 7) & ~(size_t) 7;
    }

    if (start + 48 > bytes.size() || bytes.compare (start, sizeof (newMagic) - 1, newMagic) != 0)
        return names;

    std::uint32_t count = 0;
    std::memcpy (&count, bytes.data() + start + 20, 4);

    const auto text = [&] (std::uint32_t offset) -> std::optional<std::string>
    {
        const auto at = start + offset;

        if (at >= bytes.size())
            return std::nullopt;

        const auto length = strnlen (bytes.data() + at, std::min (bytes.size() - at, maxNameLength));
        return at + length < bytes.size() ? std::optional<std::string> (std::string (bytes.data() + at, length)) : std::nullopt;
    };

    for (std::uint64_t i = 0; i < count && start + 48 + (i + 1) * 24 <= bytes.size(); ++i)
    {
        std::uint32_t key = 0, value = 0;
        std::memcpy (&key, bytes.data() + start + 48 + i * 24 + 4, 4);
        std::memcpy (&value, bytes.data() + start + 48 + i * 24 + 8, 4);
        const auto name = text (key), file = text (value);

        if (name && file && ! name->empty() && file->rfind ('/', 0) == 0)
            names[*name].push_back (*file);
    }

    return names;
}

} // namespace loadCheck

#endif

//==============================================================================
struct LoadCheck::Impl
{
    Environment environment;
    const std::atomic<bool>* stop = nullptr;

    struct Slot
    {
        std::once_flag once;
        std::optional<Object> object;
        Object header;
        std::string problem;
        std::optional<FileStamp> stamp;   // the file's when it was read: what a verdict from it rests on

        // Its symbols and versions, looked up once per symbol of every binary that loads it.
        std::unordered_set<std::string_view> defines, versions, definesHidden;

        bool tooLarge() const { return ! object && problem.rfind (tooLargeToCheck, 0) == 0; }
        bool passedOver() const { return ! object && (problem == notReadable || problem == otherMachine); }
    };

    // What a name resolved to from one object's search list.
    struct Resolution
    {
        std::string path;                    // empty: nowhere
        bool system = false;                 // from the loader's cache or a default folder
        std::vector<std::string> searched;   // the folders looked in, for the basis of a verdict
        std::string otherClass;              // "ELFCLASS32": a file passed over was of that class
    };

    // One object of a tree, as loaded.
    struct Loaded
    {
        std::string path, name;
        std::shared_ptr<Slot> slot;
        bool system = false;
        std::vector<std::string> rpaths;   // the DT_RPATH folders its own lookups use (its own, then its loaders')
    };

    struct Tree
    {
        std::vector<Loaded> objects;
        std::unordered_map<std::string, size_t> byName;   // the names it was asked for by, and its soname

        const Loaded* named (const std::string& name) const
        {
            const auto found = byName.find (name);
            return found == byName.end() ? nullptr : &objects[found->second];
        }
    };

    std::mutex mutex;   // guards the maps below; each slot is filled once, outside it
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
    std::unordered_map<std::string, Resolution> resolutions;

    std::once_flag loaderCacheOnce, loaderStampOnce, hostOnce;
    std::unordered_map<std::string, std::vector<std::string>> loaderCache;
    std::optional<FileStamp> loaderStamp;
    Tree host;

    std::shared_ptr<Slot> slotFor (const std::string& path)
    {
        std::shared_ptr<Slot> slot;

        {
            const std::lock_guard lock (mutex);
            auto& s = slots[path];

            if (s == nullptr)
                s = std::make_shared<Slot>();

            slot = s;
        }

        std::call_once (slot->once, [&]
        {
            slot->stamp = stampOf (path);
            slot->object = readFile (path, slot->problem, &slot->header, false, stop);
            indexSymbols (*slot);
        });

        return slot;
    }

    const std::unordered_map<std::string, std::vector<std::string>>& cacheOfLoader()
    {
       #if defined (__linux__)
        std::call_once (loaderCacheOnce, [this] { loaderCache = loadCheck::readLoaderCache (environment.loaderCache); });
       #endif
        return loaderCache;
    }

    // Where the loader finds `name` for `from`: DT_RPATH (when it has no DT_RUNPATH), LD_LIBRARY_PATH,
    // DT_RUNPATH, the loader's cache, the default folders. A file there that is not a library of
    // this machine is passed over, as the loader passes over it.
    Resolution resolve (const std::string& name, const Loaded& from)
    {
        const auto& object = *from.slot->object;
        const auto origin = folderOfPath (from.path);
        std::vector<std::string> folders = object.runpath.empty() ? from.rpaths : std::vector<std::string>();
        folders.insert (folders.end(), environment.libraryPath.begin(), environment.libraryPath.end());

        for (auto& f : folderList (object.runpath, origin))
            folders.push_back (std::move (f));

        std::string key = name.find ('/') != std::string::npos ? name + '\0' + origin : name;

        for (const auto& f : folders)
            key += '\0' + f;

        {
            const std::lock_guard lock (mutex);

            if (const auto known = resolutions.find (key); known != resolutions.end())
                return known->second;
        }

        Resolution r;

        // The loader passes over a file that is not there or is an ELF file of another machine or
        // class; any other file it takes, and fails on when it is not a library it can map.
        const auto usable = [this, &r] (const std::string& path)
        {
            const auto slot = slotFor (path);

            if (slot->header.machine != 0 && slot->header.is64 != thisIs64())
                r.otherClass = slot->header.is64 ? "ELFCLASS64" : "ELFCLASS32";

            return ! slot->passedOver();
        };

        // A name with a slash is a path, $ORIGIN in it the folder of the object that needs it.
        if (name.find ('/') != std::string::npos)
        {
            if (const auto path = expandedTokens (name, origin); usable (path))
                r.path = path;
        }
        else
        {
            for (const auto& folder : folders)
            {
                r.searched.push_back (folder);

                if (usable (folder + "/" + name))
                {
                    r.path = folder + "/" + name;
                    break;
                }
            }

            if (r.path.empty())
            {
                if (const auto cached = cacheOfLoader().find (name); cached != cacheOfLoader().end())
                    for (const auto& path : cached->second)
                        if (usable (path))
                        {
                            r.path = path;
                            r.system = true;
                            break;
                        }
            }

            for (size_t i = 0; r.path.empty() && i < environment.defaultFolders.size(); ++i)
            {
                const auto& folder = environment.defaultFolders[i];
                r.searched.push_back (folder);

                if (usable (folder + "/" + name))
                {
                    r.path = folder + "/" + name;
                    r.system = true;
                }
            }
        }

        const std::lock_guard lock (mutex);
        return resolutions.emplace (key, std::move (r)).first->second;
    }

    // Loads `root`'s tree breadth first, as the loader does, beside `global` (the objects loaded
    // already); each name that resolves nowhere is added to `needs`, each file and folder the
    // answers came from to `basis`.
    void loadTree (Tree& tree, const Loaded& root, const Tree* global, std::vector<LoadNeed>& needs, LoadBasis& basis)
    {
        tree.objects.push_back (root);
        tree.byName[fileNameOf (root.path)] = 0;

        // Each file and folder once in the basis, however many lookups searched it.
        std::unordered_set<std::string> inBasis;

        for (const auto& e : basis.files)
            inBasis.insert (e.path);

        const auto addToBasis = [&] (const std::string& path, const std::optional<FileStamp>& stamp)
        {
            if (inBasis.insert (path).second)
                basis.files.push_back ({ path, stamp });
        };

        const auto addSearched = [&] (const Resolution& r)
        {
            for (const auto& folder : r.searched)
                if (inBasis.count (folder) == 0)
                    addToBasis (folder, stampOf (folder));
        };

        size_t missing = 0;

        for (size_t i = 0; i < tree.objects.size() && tree.objects.size() < maxObjectsInTree; ++i)
        {
            const auto from = tree.objects[i];   // a copy: the vector grows below

            if (from.slot == nullptr)
                continue;

            const auto& object = *from.slot->object;

            if (! object.soname.empty())
                tree.byName.emplace (object.soname, i);

            auto rpaths = object.runpath.empty() ? folderList (object.rpath, folderOfPath (from.path)) : std::vector<std::string>();
            rpaths.insert (rpaths.end(), from.rpaths.begin(), from.rpaths.end());
            auto self = from;
            self.rpaths = rpaths;

            for (const auto& name : object.needed)
            {
                // As many missing as a verdict keeps: the rest would not change it.
                if (missing >= maxNeedsKept)
                    break;

                if (tree.named (name) != nullptr || (global != nullptr && global->named (name) != nullptr))
                    continue;

                const auto r = resolve (name, self);

                // The folders searched before the one it was found in count too: a copy put in
                // one of them later is what the loader would take instead.
                addSearched (r);
                auto library = r.path.empty() ? nullptr : slotFor (r.path);

                if (library == nullptr || ! library->object)
                {
                    if (library != nullptr && library->tooLarge())
                        needs.push_back ({ LoadNeed::Kind::format, name + " is " + library->problem, {}, {} });
                    else if (library != nullptr)
                        needs.push_back ({ LoadNeed::Kind::format, name + " (" + r.path + ") is " + library->problem, {}, {} });
                    else if (++missing <= maxNeedsKept)
                        needs.push_back ({ LoadNeed::Kind::library, name, i == 0 ? std::string() : from.name, r.otherClass });

                    if (library != nullptr)
                        addToBasis (r.path, library->stamp);

                    tree.byName[name] = tree.objects.size();   // looked for once
                    tree.objects.push_back ({ {}, name, nullptr, false, {} });
                    continue;
                }

                addToBasis (r.path, library->stamp);
                tree.byName[name] = tree.objects.size();
                tree.objects.push_back ({ r.path, name, std::move (library), r.system, rpaths });
            }
        }

        // The missing ones were kept only so that each is looked for once.
        std::unordered_map<std::string, size_t> names;

        for (const auto& [name, index] : tree.byName)
            if (tree.objects[index].slot != nullptr)
                names[name] = index;

        tree.byName = std::move (names);
    }

    const Tree& hostTree()
    {
        std::call_once (hostOnce, [this]
        {
            if (environment.host.empty())
                return;

            // A program is not a library: it is read for its lists alone.
            auto program = std::make_shared<Slot>();
            std::call_once (program->once, [&]
            {
                program->object = readFile (environment.host, program->problem, nullptr, true, stop);
                indexSymbols (*program);
            });

            if (! program->object)
                return;

            std::vector<LoadNeed> ignored;
            LoadBasis unused;
            loadTree (host, { environment.host, fileNameOf (environment.host), program, false, {} }, nullptr, ignored, unused);
        });

        return host;
    }

    static void indexSymbols (Slot& slot)
    {
        if (! slot.object)
            return;

        slot.defines.reserve (slot.object->defined.size());
        slot.defines.insert (slot.object->defined.begin(), slot.object->defined.end());
        slot.definesHidden.insert (slot.object->definedHidden.begin(), slot.object->definedHidden.end());
        slot.versions.insert (slot.object->versionsDefined.begin(), slot.object->versionsDefined.end());
    }

    // Whether `name` is defined by an object of `tree`.
    // A reference that names a version binds to a definition at a hidden version too (libm's
    // __powf_finite@GLIBC_2.15 for a binary built when it was the default); one that names none
    // does not, as the loader takes no hidden definition for it.
    static bool defines (const Tree& tree, const std::string& name, bool versioned)
    {
        return std::any_of (tree.objects.begin(), tree.objects.end(), [&] (const Loaded& o)
        {
            return o.slot != nullptr && (o.slot->defines.count (name) != 0 || (versioned && o.slot->definesHidden.count (name) != 0));
        });
    }

    static bool definesVersion (const Loaded& provider, const std::string& version)
    {
        return provider.slot->versions.count (version) != 0;
    }

    LoadVerdict check (const std::string& binary)
    {
        LoadVerdict verdict;
        verdict.basis.libraryPath = environment.libraryPathText;
        std::call_once (loaderStampOnce, [this] { loaderStamp = stampOf (environment.loaderCache); });
        verdict.basis.files.push_back ({ environment.loaderCache, loaderStamp });

        const auto slot = slotFor (binary);

        if (! slot->object)
        {
            const auto& h = slot->header;

            if (h.machine != 0 && (h.machine != thisMachine() || h.is64 != thisIs64()))
                verdict.needs.push_back ({ LoadNeed::Kind::machine, machineName (h.machine, h.is64), {}, machineName (thisMachine(), thisIs64()) });
            else
                verdict.needs.push_back ({ LoadNeed::Kind::format, "the binary is " + slot->problem, {}, {} });

            return verdict;
        }

        const auto& global = hostTree();
        Tree tree;
        loadTree (tree, { binary, fileNameOf (binary), slot, false, global.objects.empty() ? std::vector<std::string>()
                                                                                                : folderList (global.objects[0].slot->object->rpath, folderOfPath (environment.host)) },
                  &global, verdict.needs, verdict.basis);

        const auto providerOf = [&] (const std::string& file) -> const Loaded*
        {
            if (const auto* p = tree.named (file))
                return p;

            return global.named (file);
        };

        // Each version each object needs, from the library it names, once.
        const bool librariesMissing = ! verdict.needs.empty();

        for (const auto& o : tree.objects)
        {
            if (o.slot == nullptr)
                continue;

            for (const auto& need : o.slot->object->versionsNeeded)
            {
                const auto* provider = need.weak ? nullptr : providerOf (need.file);

                if (provider == nullptr || definesVersion (*provider, need.version))
                    continue;

                LoadNeed n { LoadNeed::Kind::version, need.version, need.file, highestOfFamily (provider->slot->object->versionsDefined, need.version) };

                if (std::find (verdict.needs.begin(), verdict.needs.end(), n) == verdict.needs.end())
                    verdict.needs.push_back (std::move (n));
            }
        }

        // Symbols, when every library is there (a missing one may define them): those of the
        // binary and of the libraries that are not the system's, looked up in the scanner's
        // objects and then in the binary's tree.
        if (! librariesMissing)
        {
            size_t symbolsMissing = 0;

            for (size_t i = 0; i < tree.objects.size() && symbolsMissing < maxNeedsKept; ++i)
            {
                const auto& o = tree.objects[i];

                if (o.slot == nullptr || o.system)
                    continue;

                for (const auto& u : o.slot->object->undefined)
                {
                    if (! u.version.empty())
                        if (const auto* provider = providerOf (u.file); provider != nullptr && ! definesVersion (*provider, u.version))
                            continue;   // its version is missing, and said so

                    if (! defines (global, u.name, ! u.version.empty()) && ! defines (tree, u.name, ! u.version.empty())
                        && ++symbolsMissing <= maxNeedsKept)
                        verdict.needs.push_back ({ LoadNeed::Kind::symbol, u.name, i == 0 ? std::string() : o.name, {} });
                }
            }
        }

        return verdict;
    }

    // A plug-in's binary is read for its own verdict alone: forgotten after it, it is not held
    // for the rest of the run, and a binary updated since is read afresh when checked again.
    void forget (const std::string& binary)
    {
        const std::lock_guard lock (mutex);
        slots.erase (binary);
    }

    // Reads an ELF file: a shared library, or with `program` also an executable.
    static std::optional<Object> readFile (const std::string& path, std::string& problem, Object* header, bool program,
                                           const std::atomic<bool>* stop);
};

std::optional<LoadCheck::Object> LoadCheck::Impl::readFile (const std::string& path, std::string& problem, Object* header, bool program,
                                                            const std::atomic<bool>* stop)
{
   #if defined (__linux__)
    const elfSymbols::ElfFile file (path);

    if (! file.valid())
    {
        problem = notReadable;
        return std::nullopt;
    }

    return loadCheck::ObjectReader (file, program, stop).read (problem, header);
   #else
    juce::ignoreUnused (path, header, program, stop);
    problem = "not checked on this system";
    return std::nullopt;
   #endif
}

std::optional<LoadCheck::Object> LoadCheck::read (const std::string& path, std::string& problem, Object* header, const std::atomic<bool>* stop)
{
    return Impl::readFile (path, problem, header, false, stop);
}

LoadCheck::Environment LoadCheck::thisSystem (const std::string& hostExecutable)
{
    Environment e;
    const auto* libraryPath = std::getenv ("LD_LIBRARY_PATH");
    e.libraryPathText = libraryPath != nullptr ? libraryPath : "";

    // The loader takes LD_LIBRARY_PATH's folders as given (';' separates them too); $ORIGIN in
    // them is the program's folder.
    // An empty element, as at either end or in "a::b", is the current folder.
    auto list = e.libraryPathText;
    std::replace (list.begin(), list.end(), ';', ':');
    std::error_code noFolder;
    const auto current = std::filesystem::current_path (noFolder).string();

    if (! list.empty())
        for (size_t at = 0; at <= list.size(); at = list.find (':', at) + 1)
        {
            if (at == list.size() || list[at] == ':')
                list.insert (at, current), at += current.size();

            if (list.find (':', at) == std::string::npos)
                break;
        }

    e.libraryPath = folderList (list, folderOfPath (hostExecutable));

    // The loader's built-in folders: the multiarch ones of Debian and its derivatives, and those of
    // systems without them. One that is not there costs a failed open.
   #if defined (__x86_64__)
    e.defaultFolders = { "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib" };
   #elif defined (__aarch64__)
    e.defaultFolders = { "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib" };
   #else
    e.defaultFolders = { "/lib", "/usr/lib" };
   #endif
    e.host = hostExecutable;
    return e;
}

LoadCheck::LoadCheck (Environment e, const std::atomic<bool>* stop) : impl (std::make_unique<Impl>())
{
    impl->environment = std::move (e);
    impl->stop = stop;
}

LoadCheck::~LoadCheck() = default;

LoadVerdict LoadCheck::check (const std::string& binary)
{
   #if defined (__linux__)
    if (thisMachine() > 0 && thisIs64())
    {
        auto verdict = impl->check (binary);
        impl->forget (binary);
        verdict.stopped = impl->stop != nullptr && impl->stop->load();
        return verdict;
    }
   #endif

    juce::ignoreUnused (binary);
    return {};
}

const LoadCheck::Environment& LoadCheck::environment() const
{
    return impl->environment;
}

} // namespace brimvax
