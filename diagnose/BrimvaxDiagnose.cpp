// brimvax-diagnose: finds out why a VST3 bundle or a LADSPA library gave a scan no plug-in, or
// where it crashed or hung, by taking the steps a scan takes one at a time and printing what each
// step showed. The host starts it under the same time and memory limits as a scan, because
// loading the binary runs the plug-in's code.
//
//   brimvax-diagnose [--module-info FILE]... [--binary FILE] [--all-steps]
//   brimvax-diagnose --ladspa FILE [--all-steps]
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
// A LADSPA library (--ladspa) is taken through the calls JUCE's format and brimvax-format-scanner
// make (LadspaSteps.cpp), each line named after the call that begins:
//   dlopen FILE                               loading the library begins (its static constructors run)
//   dlopen-error MESSAGE                      the dynamic loader's message
//   no-ladspa_descriptor                      the library exports no ladspa_descriptor
//   ladspa_descriptor INDEX                   ladspa_descriptor(INDEX) is being called
//   descriptor-null INDEX                     it returned NULL where a plug-in was to be made
//   instantiate LABEL                         the plug-in's instantiate is being called
//   instantiate-failed LABEL | instantiated LABEL
//   connect_port LABEL                        its control ports are being connected (--all-steps)
//   activate LABEL | deactivate LABEL         (--all-steps, when it has them)
//   plugin INDEX LABEL                        each plug-in ladspa_descriptor lists (up to a bound)
//   plugins COUNT                             how many it listed before returning NULL
//   cleanup LABEL                             the instance's cleanup is being called (--all-steps)
//   dlclose                                   the library is being unloaded (--all-steps)
// then done and, with --all-steps, exit, as above.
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

#include "DiagnoseOutput.h"
#include "LadspaSteps.h"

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

#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

using namespace Steinberg;

namespace Steinberg::Vst
{
DEF_CLASS_IID (IComponent)
}

namespace
{

using diagnoseOutput::fact;

bool allSteps = false;
void* loadedModule = nullptr;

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
    diagnoseOutput::setBinary (file);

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
    if (! diagnoseOutput::moveStandardOutputAside())
        return 4;

    std::vector<std::string> moduleInfo;
    std::string binary, ladspaLibrary;

    for (int i = 1; i < argc; ++i)
    {
        const std::string_view option (argv[i]);

        if (i + 1 < argc && option == "--module-info")
            moduleInfo.emplace_back (argv[++i]);
        else if (i + 1 < argc && option == "--binary")
            binary = argv[++i];
        else if (i + 1 < argc && option == "--ladspa")
            ladspaLibrary = argv[++i];
        else if (option == "--all-steps")
            allSteps = true;
        else if (option == "--wait-for-tracer")
            waitForTracer();
        else
        {
            std::fputs ("Usage: brimvax-diagnose [--module-info FILE]... [--binary FILE] [--ladspa FILE] [--all-steps] [--wait-for-tracer]\n", stderr);
            return 1;
        }
    }

    if (allSteps)
        diagnoseOutput::installFaultHandlers();

    for (const auto& file : moduleInfo)
        checkModuleInfo (file);

    if (! binary.empty())
        checkBinary (binary);

    if (! ladspaLibrary.empty())
        takeLadspaSteps (ladspaLibrary, allSteps);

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
