#include "brimvax_ElfSymbols.h"

#include "brimvax_SymbolNames.h"

#if defined (__linux__)
 #include <elf.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <algorithm>
 #include <cstring>
 #include <memory>
 #include <optional>
 #include <vector>
#endif

namespace brimvax
{

#if defined (__linux__)

namespace elfSymbols
{

constexpr std::uint64_t maxFileBytes = (std::uint64_t) 4 * 1024 * 1024 * 1024;
constexpr std::uint64_t maxSymbolBytesRead = 64 * 1024 * 1024;   // of all symbol tables together
constexpr size_t symbolsPerRead = 4096;
constexpr size_t maxNameBytes = 512;   // read of a name; a longer one is shown cut

class ElfFile
{
public:
    explicit ElfFile (const std::string& path)
    {
        // Non-blocking, so that opening a device or a FIFO a mapping claims to come from cannot
        // hang; only a regular file is read.
        fd = open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat info {};

        if (fd >= 0 && (fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || (std::uint64_t) info.st_size > maxFileBytes))
        {
            close (fd);
            fd = -1;
        }

        size = fd >= 0 ? (std::uint64_t) info.st_size : 0;
    }

    ~ElfFile() { if (fd >= 0) close (fd); }
    ElfFile (const ElfFile&) = delete;
    ElfFile& operator= (const ElfFile&) = delete;

    bool valid() const { return fd >= 0; }

    // Exactly `count` bytes at `offset`, all inside the file. The tables the loader reads lie
    // near the start of a file, read in many small pieces: the first `headBytes` are read once
    // and those pieces served from memory.
    bool read (std::uint64_t offset, void* into, std::uint64_t count) const
    {
        if (offset > size || count > size - offset)
            return false;

        // Nothing to copy (an empty table, whose destination may be no buffer at all).
        if (count == 0)
            return true;

        if (offset + count <= std::min<std::uint64_t> (size, headBytes))
        {
            if (head == nullptr && ! readHead())
                return false;

            std::memcpy (into, head.get() + offset, (size_t) count);
            return true;
        }

        return readFromFile (offset, into, count);
    }

    std::uint64_t size = 0;

private:
    static constexpr std::uint64_t headBytes = 64 * 1024;

    bool readHead() const
    {
        const auto length = (size_t) std::min (size, headBytes);
        std::unique_ptr<char[]> bytes (new char[length]);   // not zeroed: every byte is read into

        if (! readFromFile (0, bytes.get(), length))
            return false;

        head = std::move (bytes);
        return true;
    }

    bool readFromFile (std::uint64_t offset, void* into, std::uint64_t count) const
    {
        auto* bytes = static_cast<char*> (into);

        for (std::uint64_t done = 0; done < count;)
        {
            const auto n = pread (fd, bytes + done, (size_t) (count - done), (off_t) (offset + done));

            if (n <= 0)
                return false;

            done += (std::uint64_t) n;
        }

        return true;
    }

    int fd = -1;
    mutable std::unique_ptr<char[]> head;
};

// The address the loader gives the byte at `fileOffset`: from the loaded segment that holds it.
bool addressOf (const ElfFile& file, const Elf64_Ehdr& header, std::uint64_t fileOffset, std::uint64_t& address)
{
    if (header.e_phentsize != sizeof (Elf64_Phdr) || header.e_phnum > 1024)
        return false;

    for (unsigned i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment {};

        if (! file.read (header.e_phoff + (std::uint64_t) i * sizeof (segment), &segment, sizeof (segment)))
            return false;

        if (segment.p_type == PT_LOAD && fileOffset >= segment.p_offset && fileOffset - segment.p_offset < segment.p_filesz)
        {
            address = fileOffset - segment.p_offset + segment.p_vaddr;
            return true;
        }
    }

    return false;
}

// The name's offset in the table's strings, of the function whose extent holds `address`. Only
// a symbol with a size is taken: the nearest one below, without one, may be far from it.
std::optional<std::uint64_t> searchTable (const ElfFile& file, const Elf64_Shdr& table, std::uint64_t address, std::uint64_t& budget,
                                          Deadline deadline)
{
    if (table.sh_entsize != sizeof (Elf64_Sym))
        return std::nullopt;

    const auto count = table.sh_size / sizeof (Elf64_Sym);
    std::vector<Elf64_Sym> symbols;

    for (std::uint64_t first = 0; first < count && budget > 0 && std::chrono::steady_clock::now() < deadline;)
    {
        const auto n = std::min<std::uint64_t> ({ count - first, symbolsPerRead, budget / sizeof (Elf64_Sym) });

        if (n == 0)
            break;

        symbols.resize ((size_t) n);

        if (! file.read (table.sh_offset + first * sizeof (Elf64_Sym), symbols.data(), n * sizeof (Elf64_Sym)))
            break;

        budget -= n * sizeof (Elf64_Sym);
        first += n;

        for (const auto& s : symbols)
        {
            const auto type = ELF64_ST_TYPE (s.st_info);

            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value > address || s.st_name == 0)
                continue;

            if (s.st_size > 0 && address - s.st_value < s.st_size)
                return s.st_name;
        }
    }

    return std::nullopt;
}

std::string nameAt (const ElfFile& file, const Elf64_Shdr& strings, std::uint64_t offset)
{
    if (strings.sh_type != SHT_STRTAB || offset >= strings.sh_size)
        return {};

    char text[maxNameBytes + 1] {};
    const auto n = std::min<std::uint64_t> (maxNameBytes, strings.sh_size - offset);

    if (! file.read (strings.sh_offset + offset, text, n))
        return {};

    // A name that does not end within the bound is shown cut.
    return readableSymbolName (std::string_view (text, strnlen (text, (size_t) n)));
}

std::string functionAt (const std::string& path, std::uint64_t fileOffset, Deadline deadline)
{
    const ElfFile file (path);
    Elf64_Ehdr header {};

    if (! file.valid() || ! file.read (0, &header, sizeof (header)) || std::memcmp (header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB
        || header.e_shentsize != sizeof (Elf64_Shdr) || header.e_shnum == 0)
        return {};

    std::uint64_t address = 0;

    if (! addressOf (file, header, fileOffset, address))
        return {};

    std::vector<Elf64_Shdr> sections (header.e_shnum);

    if (! file.read (header.e_shoff, sections.data(), sections.size() * sizeof (Elf64_Shdr)))
        return {};

    auto budget = maxSymbolBytesRead;

    // The full table first: it has the functions that are not exported too.
    for (const auto type : { (Elf64_Word) SHT_SYMTAB, (Elf64_Word) SHT_DYNSYM })
    {
        for (const auto& table : sections)
        {
            if (table.sh_type != type || table.sh_link >= sections.size())
                continue;

            if (const auto name = searchTable (file, table, address, budget, deadline))
                return nameAt (file, sections[table.sh_link], *name);
        }
    }

    return {};
}

} // namespace elfSymbols

std::string functionAtFileOffset (const std::string& file, std::uint64_t fileOffset, Deadline deadline)
{
    return elfSymbols::functionAt (file, fileOffset, deadline);
}

#else

std::string functionAtFileOffset (const std::string&, std::uint64_t, Deadline)
{
    return {};
}

#endif

} // namespace brimvax
