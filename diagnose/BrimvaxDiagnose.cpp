// brimvax-diagnose: finds out why a VST3 bundle gave a scan no plug-in, by taking the steps a scan
// takes one at a time and printing what each step showed. The host starts it under the same time
// and memory limits as a scan, because loading the binary runs the plug-in's code.
//
//   brimvax-diagnose [--module-info FILE]... [--binary FILE] [--all-steps]
//
// Each module-information file is parsed with the VST3 SDK's parser, the one the framework uses;
// then the binary is loaded, its factory asked for its classes, and each audio-module class
// created and initialised. Facts go to standard output, one per line, fields separated by tabs:
//   info FILE                                 reading this module-information file begins
//   info-unreadable WHY
//   info-error MESSAGE LINE COLUMN           the parser's own message; LINE/COLUMN may be empty
//   info-classes TOTAL AUDIO USABLE           AUDIO: of the audio-module category; USABLE: those with a valid CID
//   info-category CATEGORY                    the other categories it lists (a few)
//   load FILE                                 loading the binary begins
//   load-error MESSAGE                        the dynamic loader's message
//   entry                                     ModuleEntry is being called
//   entry-refused                             ModuleEntry returned false
//   factory                                   GetPluginFactory is being called
//   no-factory-entry | factory-null
//   classes COUNT
//   class CATEGORY NAME                       each class (up to a bound)
//   create NAME                               creating an audio-module class begins
//   initialize NAME                           initialising it begins
//   create-failed NAME | initialize-failed NAME | usable NAME
//   buses NAME                                counting its buses begins (--all-steps)
//   terminate NAME                            terminating it begins
//   summary CLASSES AUDIO NOT-CREATED NOT-INITIALISED USABLE   after the last class
//   done
//   unload                                    ModuleExit is being called (--all-steps)
//   close                                     the binary is being unloaded (--all-steps)
//   exit                                      the process exits, running static destructors (--all-steps)
// With --all-steps the helper takes every step a scan takes, up to the process's exit, as it does
// for a plug-in that crashed the scanner. Whatever ends it then says so on the way out:
//   fault SIGNAL ADDRESS                      a fatal signal; ADDRESS: the faulting instruction's, in hex
//   fault-place MODULE FUNCTION               the file that instruction lies in and its nearest symbol
//   caller MODULE FUNCTION                    the innermost frame in the plug-in's binary, when the
//                                             fault or the throw happened elsewhere (in the C library)
//   exception TYPE WHAT                       an uncaught exception: its type, and what() for a std::exception
// A step that begins and never ends tells the host where the process crashed or hung. What the
// plug-in itself prints goes to standard error: standard output is moved aside before any of its
// code runs, so its text cannot pass for a fact. Its code can still write on the descriptor
// the facts go to: the host takes the fault lines as this process's own account, and sees the
// fault itself by tracing the process (--wait-for-tracer: nothing is done until it is traced,
// a second at most).

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "public.sdk/source/vst/moduleinfo/moduleinfoparser.h"
#include "public.sdk/source/vst/utility/uid.h"
#include "scanning/brimvax_SymbolNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

using namespace Steinberg;

namespace Steinberg::Vst
{
DEF_CLASS_IID (IComponent)
}

namespace
{

int factsOut = -1;
bool allSteps = false;
void* loadedModule = nullptr;

// The binary as given to dlopen, which is the name dladdr gives for addresses in it.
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

// A field as one bounded line: no tabs, line breaks or other control characters.
std::string field (std::string_view text)
{
    std::string clean (text.substr (0, 400));

    for (auto& c : clean)
        if ((unsigned char) c < 0x20 || c == 0x7f)
            c = ' ';

    return clean;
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

// The value after `label` on one of the parser's message lines ("line no: 3", "line:3").
std::string valueAfter (const std::string& message, std::initializer_list<const char*> labels)
{
    std::istringstream lines (message);

    for (std::string line; std::getline (lines, line);)
        for (const auto* label : labels)
            if (line.rfind (label, 0) == 0)
                return line.substr (std::strlen (label));

    return {};
}

void checkModuleInfo (const std::string& file)
{
    fact ({ "info", file });

    errno = 0;
    std::ifstream in (file, std::ios::binary);
    std::string text;
    bool readable = in.is_open();

    try
    {
        if (readable)
            text.assign (std::istreambuf_iterator<char> (in), {});
    }
    catch (const std::exception&)   // the file buffer throws where reading fails, as on a folder
    {
        readable = false;
    }

    if (! readable || in.bad())
    {
        fact ({ "info-unreadable", std::strerror (errno != 0 ? errno : EIO) });
        return;
    }

    std::ostringstream errors;
    const auto info = ModuleInfoLib::parseJson (text, &errors);

    if (! info)
    {
        // The parser writes "error  : MESSAGE" and "line no: N" lines for text that is not JSON,
        // "MESSAGE" then "line:N" lines for JSON that is not module information.
        const auto message = errors.str();
        auto first = message.substr (0, message.find ('\n'));

        if (first.rfind ("error  : ", 0) == 0)
        {
            // "json_parse_error_expected_colon" reads "not JSON: expected colon".
            auto what = first.substr (9);

            if (what.rfind ("json_parse_error_", 0) == 0)
                what = what.substr (17);

            std::replace (what.begin(), what.end(), '_', ' ');
            first = "not JSON: " + what;
        }

        fact ({ "info-error", first, valueAfter (message, { "line no: ", "line:" }), valueAfter (message, { "row no : ", "row:" }) });
        return;
    }

    int audio = 0, usable = 0;
    std::set<std::string> others;

    for (const auto& c : info->classes)
    {
        if (c.category == kVstAudioEffectClass)
        {
            ++audio;
            usable += VST3::UID::fromString (c.cid) ? 1 : 0;
        }
        else
        {
            others.insert (c.category);
        }
    }

    fact ({ "info-classes", std::to_string (info->classes.size()), std::to_string (audio), std::to_string (usable) });

    size_t listed = 0;

    for (const auto& category : others)
        if (listed++ < 8)
            fact ({ "info-category", category });
}

class HostContext final : public FUnknown
{
public:
    tresult PLUGIN_API queryInterface (const TUID, void** object) override { *object = nullptr; return kNoInterface; }
    uint32 PLUGIN_API addRef() override  { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

template <size_t size>
std::string_view textOf (const char8 (&text)[size])
{
    return { text, strnlen (text, size) };
}

// Asks for each bus's count and description, as a scan does.
void countBuses (Vst::IComponent& component, std::string_view name)
{
    fact ({ "buses", name });

    for (const auto type : { Vst::kAudio, Vst::kEvent })
    {
        for (const auto direction : { Vst::kInput, Vst::kOutput })
        {
            const auto count = component.getBusCount (type, direction);

            for (int32 i = 0; i < count && i < 64; ++i)
            {
                Vst::BusInfo bus {};
                component.getBusInfo (type, direction, i, bus);
            }
        }
    }
}

// Unloads the binary as the framework does, when it was loaded.
void unloadBinary()
{
    if (loadedModule == nullptr)
        return;

    if (auto* moduleExit = reinterpret_cast<bool (*)()> (dlsym (loadedModule, "ModuleExit")))
    {
        fact ({ "unload" });
        moduleExit();
    }

    fact ({ "close" });
    dlclose (loadedModule);
}

void checkBinary (const std::string& file)
{
    fact ({ "load", file });
    std::strncpy (binaryPath, file.c_str(), sizeof (binaryPath) - 1);

    // As the framework loads it.
    void* module = dlopen (file.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (module == nullptr)
    {
        const auto* error = dlerror();
        fact ({ "load-error", error != nullptr ? error : "unknown error" });
        return;
    }

    loadedModule = module;

    if (auto* entry = reinterpret_cast<bool (*) (void*)> (dlsym (module, "ModuleEntry")))
    {
        fact ({ "entry" });

        if (! entry (module))
        {
            fact ({ "entry-refused" });
            return;
        }
    }

    auto* getFactory = reinterpret_cast<IPluginFactory* (PLUGIN_API*)()> (dlsym (module, "GetPluginFactory"));

    if (getFactory == nullptr)
    {
        fact ({ "no-factory-entry" });
        return;
    }

    fact ({ "factory" });
    IPluginFactory* factory = getFactory();

    if (factory == nullptr)
    {
        fact ({ "factory-null" });
        return;
    }

    // A factory may claim any number of classes; a bound keeps the list finite.
    const auto count = factory->countClasses();
    fact ({ "classes", std::to_string (count) });

    HostContext host;
    int audio = 0, notCreated = 0, notInitialised = 0, usable = 0, listed = 0;

    for (int32 i = 0; i < count && i < 1000; ++i)
    {
        PClassInfo info {};

        if (factory->getClassInfo (i, &info) != kResultOk)
            continue;

        const auto category = textOf (info.category);
        const auto name = textOf (info.name);
        ++listed;
        fact ({ "class", category, name });

        if (category != kVstAudioEffectClass)
            continue;

        ++audio;
        fact ({ "create", name });
        void* object = nullptr;

        if (factory->createInstance (info.cid, Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
        {
            fact ({ "create-failed", name });
            ++notCreated;
            continue;
        }

        auto* component = static_cast<Vst::IComponent*> (object);
        fact ({ "initialize", name });
        const bool initialised = component->initialize (&host) == kResultOk;
        fact ({ initialised ? "usable" : "initialize-failed", name });
        ++(initialised ? usable : notInitialised);

        if (initialised && allSteps)
            countBuses (*component, name);

        if (initialised)
        {
            fact ({ "terminate", name });
            component->terminate();
        }

        component->release();
    }

    fact ({ "summary", std::to_string (listed), std::to_string (audio), std::to_string (notCreated),
            std::to_string (notInitialised), std::to_string (usable) });
}

// Waits, at most a second, until a tracer has attached: the host that runs a crash's steps again
// traces this process from its start, to see the fatal signal itself, and no plug-in code may run
// before. A process the host could not trace goes on untraced after the wait.
void waitForTracer()
{
    for (int i = 0; i < 1000; ++i)
    {
        char status[4096];
        const int fd = open ("/proc/self/status", O_RDONLY | O_CLOEXEC);
        const auto n = fd >= 0 ? read (fd, status, sizeof (status) - 1) : -1;

        if (fd >= 0)
            close (fd);

        if (n <= 0)
            return;

        status[n] = 0;
        const char* tracer = std::strstr (status, "TracerPid:");

        if (tracer == nullptr || std::strtol (tracer + std::strlen ("TracerPid:"), nullptr, 10) != 0)
            return;

        usleep (1000);
    }
}

} // namespace

int main (int argc, char** argv)
{
    // Facts keep the real standard output; from here on, descriptor 1 is standard error.
    factsOut = fcntl (1, F_DUPFD_CLOEXEC, 3);

    if (factsOut < 0 || dup2 (2, 1) < 0)
        return 4;

    std::vector<std::string> moduleInfo;
    std::string binary;

    for (int i = 1; i < argc; ++i)
    {
        const std::string_view option (argv[i]);

        if (i + 1 < argc && option == "--module-info")
            moduleInfo.emplace_back (argv[++i]);
        else if (i + 1 < argc && option == "--binary")
            binary = argv[++i];
        else if (option == "--all-steps")
            allSteps = true;
        else if (option == "--wait-for-tracer")
            waitForTracer();
        else
        {
            std::fputs ("Usage: brimvax-diagnose [--module-info FILE]... [--binary FILE] [--all-steps] [--wait-for-tracer]\n", stderr);
            return 1;
        }
    }

    if (allSteps)
        installFaultHandlers();

    for (const auto& file : moduleInfo)
        checkModuleInfo (file);

    if (! binary.empty())
        checkBinary (binary);

    fact ({ "done" });

    if (allSteps)
    {
        unloadBinary();
        fact ({ "exit" });
        std::exit (0);
    }

    // Nothing of the plug-in is torn down: what it does on unloading is not what is asked here.
    _exit (0);
}
