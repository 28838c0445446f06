// libFuzzer target: any bytes as a plug-in's binary that the load check reads and judges, without
// loading it. The check searches no folder and no loader cache here, so each run reads the one
// file alone. Nothing may crash, hang or take unbounded memory or time.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const int file = memfd_create ("elf", MFD_CLOEXEC);

    if (file < 0 || ftruncate (file, 0) != 0 || pwrite (file, data, size, 0) != (ssize_t) size)
        return 0;

    const auto path = "/proc/self/fd/" + std::to_string (file);
    std::string problem;
    (void) brimvax::LoadCheck::read (path, problem);

    brimvax::LoadCheck::Environment nowhere;
    nowhere.loaderCache.clear();
    brimvax::LoadCheck check (nowhere);
    const auto verdict = check.check (path);
    (void) brimvax::LoadCheck::reasonFor (verdict.needs);
    return 0;
}
