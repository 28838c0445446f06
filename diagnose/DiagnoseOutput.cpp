// The facts brimvax-diagnose prints, whichever format's steps it takes, and what ends it on the way
// out: its fault and terminate handlers (see BrimvaxDiagnose.cpp for the lines).

#include "DiagnoseOutput.h"

#include "scanning/brimvax_SymbolNames.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <typeinfo>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

namespace diagnoseOutput
{

namespace
{

int factsOut = -1;

// The plug-in's binary as given to dlopen, which is the name dladdr gives for addresses in it.
char binaryPath[4096] {};

//==============================================================================
// What ends the process on the way out. The fault handler runs on a stack of its own (a stack
// overflow leaves none) and writes only preformatted text with write(2): no allocation, no stdio.
// dladdr and backtrace are not on the list of async-signal-safe functions; calling them from a
// crash handler is nonetheless the standard practice, as the process is lost anyway. backtrace
// is called once at start, so that it has loaded the unwinder before any fault.

class SafeLine
{
public:
    explicit SafeLine (const char* key) { add (key); }

    SafeLine& field (const char* text)
    {
        put ('\t');
        return add (text);
    }

    SafeLine& hexField (uintptr_t value)
    {
        char digits[2 + 2 * sizeof (value)];
        size_t n = 0;

        do
        {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        }
        while (value != 0);

        put ('\t');
        add ("0x");

        while (n > 0)
            put (digits[--n]);

        return *this;
    }

    SafeLine& numberField (int value)
    {
        char digits[12];
        size_t n = 0;
        auto v = (unsigned) (value < 0 ? -value : value);

        do
        {
            digits[n++] = (char) ('0' + v % 10);
            v /= 10;
        }
        while (v != 0);

        put ('\t');

        if (value < 0)
            put ('-');

        while (n > 0)
            put (digits[--n]);

        return *this;
    }

    void send()
    {
        text[size++] = '\n';

        for (size_t written = 0; written < size;)
        {
            const auto n = write (factsOut, text + written, size - written);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                return;

            written += (size_t) n;
        }
    }

private:
    char text[1024];
    size_t size = 0;

    SafeLine& add (const char* s)
    {
        for (size_t i = 0; s != nullptr && s[i] != 0 && i < 300; ++i)
            put ((unsigned char) s[i] < 0x20 || s[i] == 0x7f ? ' ' : s[i]);

        return *this;
    }

    void put (char c)
    {
        if (size < sizeof (text) - 1)
            text[size++] = c;
    }
};

struct Place
{
    const char* module = nullptr;
    const char* function = nullptr;
    bool inBinary = false;
};

Place placeOf (const void* address)
{
    Dl_info info {};

    if (address == nullptr || dladdr (address, &info) == 0)
        return {};

    return { info.dli_fname, info.dli_sname, info.dli_fname != nullptr && std::strcmp (info.dli_fname, binaryPath) == 0 };
}

// The innermost frame of the call stack that lies in the plug-in's binary; a return address is
// looked up one byte back, in the call instruction.
Place callerInBinary()
{
    void* frames[64];
    const auto count = backtrace (frames, 64);

    for (int i = 0; i < count; ++i)
        if (const auto place = placeOf (static_cast<const char*> (frames[i]) - 1); place.inBinary)
            return place;

    return {};
}

void sendCaller (const Place& where)
{
    if (where.inBinary || binaryPath[0] == 0)
        return;

    if (const auto caller = callerInBinary(); caller.inBinary)
        SafeLine ("caller").field (caller.module).field (caller.function).send();
}

const void* faultingInstruction (void* context)
{
   #if defined (__x86_64__)
    return reinterpret_cast<const void*> (static_cast<ucontext_t*> (context)->uc_mcontext.gregs[REG_RIP]);
   #elif defined (__aarch64__)
    return reinterpret_cast<const void*> (static_cast<ucontext_t*> (context)->uc_mcontext.pc);
   #else
    (void) context;
    return nullptr;
   #endif
}

constexpr int fatalSignals[] { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS };

void onFault (int signalNumber, siginfo_t*, void* context)
{
    const auto* instruction = faultingInstruction (context);
    SafeLine ("fault").numberField (signalNumber).hexField ((uintptr_t) instruction).send();

    const auto where = placeOf (instruction);
    SafeLine ("fault-place").field (where.module).field (where.function).send();
    sendCaller (where);

    // Ends the process as the signal would have: blocked until this handler returns, then
    // delivered with the default action.
    signal (signalNumber, SIG_DFL);
    raise (signalNumber);
}

void onTerminate()
{
    // Not a signal handler: allocation is allowed here. The type's name is demangled within a
    // bound, as a short mangled name can stand for a huge demangled one.
    std::string type = "unknown type", what;

    if (const auto* thrown = abi::__cxa_current_exception_type())
    {
        const char* raw = thrown->name();
        type = std::string (raw, strnlen (raw, 300));

        if (const auto readable = brimvax::demangledWithin (type, brimvax::readableNameBytes))
            type = readable->text + (readable->cut ? std::string (brimvax::nameCutNote) : std::string());

        try
        {
            std::rethrow_exception (std::current_exception());
        }
        catch (const std::exception& e)
        {
            const char* text = e.what();
            what = text != nullptr ? std::string (text, strnlen (text, 300)) : std::string();
        }
        catch (...)
        {
        }
    }

    SafeLine ("exception").field (type.c_str()).field (what.c_str()).send();
    sendCaller ({});

    signal (SIGABRT, SIG_DFL);
    std::abort();
}

// A field as one bounded line: no tabs, line breaks or other control characters.
std::string field (std::string_view text)
{
    std::string clean (text.substr (0, 400));

    for (auto& c : clean)
        if ((unsigned char) c < 0x20 || c == 0x7f)
            c = ' ';

    return clean;
}

} // namespace

bool moveStandardOutputAside()
{
    factsOut = fcntl (1, F_DUPFD_CLOEXEC, 3);
    return factsOut >= 0 && dup2 (2, 1) >= 0;
}

void setBinary (const std::string& path)
{
    std::strncpy (binaryPath, path.c_str(), sizeof (binaryPath) - 1);
}

void installFaultHandlers()
{
    static char alternateStack[256 * 1024];
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof (alternateStack);
    sigaltstack (&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset (&action.sa_mask);

    for (const auto s : fatalSignals)
        sigaction (s, &action, nullptr);

    std::set_terminate (onTerminate);

    void* frames[4];
    backtrace (frames, 4);
}

void fact (std::initializer_list<std::string_view> fields)
{
    std::string line;

    for (const auto f : fields)
        line += (line.empty() ? "" : "\t") + field (f);

    line += '\n';

    for (size_t written = 0; written < line.size();)
    {
        const auto n = write (factsOut, line.data() + written, line.size() - written);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            _exit (4);

        written += (size_t) n;
    }
}

} // namespace diagnoseOutput
