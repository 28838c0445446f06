// libFuzzer target: any bytes as a scanner's standard output, through the report reader and the
// report parser. Nothing may crash, hang or take unbounded memory.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);

    // Fed in two pieces, split where the first byte says, so that lines also arrive in parts.
    const auto split = size > 0 ? data[0] % (size + 1) : 0;
    brimvax::ReportReader reader (1 << 20);
    reader.feed (bytes.substr (0, split));
    reader.feed (bytes.substr (split));

    if (const auto report = reader.report())
        brimvax::parseReport (*report);

    (void) reader.diagnostics().text();
    return 0;
}
