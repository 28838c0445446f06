// libFuzzer target: any bytes as what the look at a stuck scanner reads from a plug-in's
// process and files: a maps text, a symbol's name to demangle, and an ELF file whose symbols are
// looked up. Nothing may crash, hang or take unbounded memory or time.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);

    const auto mappings = brimvax::executableMappingsIn (bytes, 64);

    if (! mappings.empty())
        (void) brimvax::mappingHolding (mappings, mappings.front().start + size);

    (void) brimvax::readableSymbolName (bytes.substr (0, 512));

    // The same bytes as a file, looked up at an offset the first eight bytes give.
    static const int file = memfd_create ("elf", MFD_CLOEXEC);

    if (file >= 0 && ftruncate (file, 0) == 0 && pwrite (file, data, size, 0) == (ssize_t) size)
    {
        std::uint64_t offset = 0;
        std::memcpy (&offset, data, std::min<std::size_t> (size, sizeof (offset)));
        (void) brimvax::functionAtFileOffset ("/proc/self/fd/" + std::to_string (file), offset % (size + 1));
    }

    return 0;
}
