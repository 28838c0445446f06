#pragma once

// The function that an address of another process lies in, from the symbol tables of the ELF
// file it was mapped from (.symtab, else .dynsym). The framework has no ELF reader; this one reads
// only headers and symbol tables, each bounded, and trusts nothing in the file: it is a plug-in's.

#include <chrono>
#include <cstdint>
#include <string>

namespace brimvax
{

using Deadline = std::chrono::steady_clock::time_point;

// The name of the function in `file` (an ELF file) that holds the byte at `fileOffset`, as
// readableSymbolName gives it (demangled within a bound, cut and said so when long); empty when
// the file is not a readable ELF file, the offset lies in no loaded segment, or no symbol covers
// it. Reads at most a few tens of MiB however large the file claims its tables are, and stops
// reading its symbols at `deadline`.
std::string functionAtFileOffset (const std::string& file, std::uint64_t fileOffset, Deadline deadline = Deadline::max());

} // namespace brimvax
