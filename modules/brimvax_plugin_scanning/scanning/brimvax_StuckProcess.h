#pragma once

// Where a process that gives no answer is stuck: its main thread, where the framework runs the
// plug-in's code, stopped for a moment with ptrace at the time limit, before it is killed. Says
// whether it waits in a system call, which one, and in which code of which file it is, from
// its registers, its mappings, its stack and the symbol tables of the files mapped. Linux on
// x86_64; elsewhere nothing is learnt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace brimvax
{

struct StuckPlace
{
    std::string systemCall;         // the call it waits in, e.g. "clock_nanosleep"; empty when it runs code of its own
    std::string module, function;   // the file name and function of the instruction it is at; function empty when the symbols do not tell
    // When that instruction is in a system library (the C library's wrapper of a call, say): the
    // innermost caller found on the stack in another file, e.g. the plug-in's binary.
    std::string callerModule, callerFunction;
};

// How long the stop that PTRACE_INTERRUPT asks for is waited for at most.
constexpr int stuckProcessStopWaitMilliseconds = 200;

// Attaches to `pid` (PTRACE_SEIZE), stops it (PTRACE_INTERRUPT), waits for the stop at most
// stuckProcessStopWaitMilliseconds, reads where it is and detaches. Nothing when it cannot be
// traced (refused by the system, traced already, perhaps by itself, gone) or does not stop in
// time: then the caller goes on without it. Must be called from the thread that started `pid`,
// which must not have reaped it.
std::optional<StuckPlace> lookAtStuckProcess (pid_t pid);

// The same look at a process this thread already traces (PTRACE_SEIZE at its start): stopped
// with PTRACE_INTERRUPT, looked at, and left stopped (it is to be killed).
std::optional<StuckPlace> lookAtTracedStuckProcess (pid_t pid);

// Where a process this thread traces is, stopped now in a ptrace stop (at the delivery of a
// signal, say): from its registers, mappings, stack and symbols, with the same bounds. Nothing
// when its registers cannot be read.
std::optional<StuckPlace> placeOfStoppedTracee (pid_t pid);

// The parts that need no process, for tests.

// An executable mapping of a file, as /proc/PID/maps lists it.
struct CodeMapping
{
    std::uint64_t start = 0, end = 0, offset = 0;
    std::string path;
};

// The executable mappings of a maps text, at most `bound` of them.
std::vector<CodeMapping> executableMappingsIn (std::string_view mapsText, size_t bound);

// The mapping that holds `address`, or nullptr. `mappings` in increasing order, as maps lists them.
const CodeMapping* mappingHolding (const std::vector<CodeMapping>&, std::uint64_t address);

// A library of the system, whose code runs on behalf of its caller: the C library, the C++
// runtime, the dynamic loader, the vDSO and the like. From the file name of a mapping's path.
bool isSystemLibrary (std::string_view path);

// True when the bytes just before a return address end in a call instruction (x86_64: a direct
// call, or an indirect one through a register or memory). `before` holds the 7 bytes before it.
bool followsCall (const unsigned char (&before)[7]);

// The name of an x86_64 system call, e.g. "read" for 0; "system call N" when it is not known.
std::string systemCallName (long number);

} // namespace brimvax
