// The calls, in JUCE's order (juce_LADSPAPluginFormatHeadless.cpp): findAllTypesForFile makes the
// library's first plug-in (dlopen, ladspa_descriptor(0), instantiate, connect_port for each
// control port, activate, deactivate), asks ladspa_descriptor for every index until it returns
// NULL, and destroys that instance (cleanup, then dlclose, as the module goes with its last
// instance). brimvax-format-scanner then makes each plug-in again to describe it, each with a
// dlopen, ladspa_descriptor(INDEX), instantiate ... cleanup and dlclose of its own. JUCE makes an
// instance in the library's folder as the working directory, as is done here.

#include "LadspaSteps.h"

#include "DiagnoseOutput.h"

#include <ladspa.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace
{

using diagnoseOutput::fact;

// JUCE's own sample rate for an instance made to be described.
constexpr unsigned long scanSampleRate = 44100;

// A library may claim any number of plug-ins and ports; bounds keep the steps finite.
constexpr unsigned long maxPlugins = 1000, maxPorts = 4096;

// What was read of the plug-in's tables, kept so that the reads are made.
volatile size_t tablesRead = 0;

// A text of the plug-in's, read within a bound.
std::string textOf (const char* text)
{
    return text == nullptr ? std::string() : std::string (text, strnlen (text, 300));
}

// Makes the library's folder the working directory until destroyed, as JUCE does while it makes
// an instance.
class InLibraryFolder
{
public:
    explicit InLibraryFolder (const std::string& library)
    {
        const auto slash = library.rfind ('/');

        if (getcwd (previous, sizeof (previous)) != nullptr && slash != std::string::npos)
            changed = chdir (library.substr (0, slash == 0 ? 1 : slash).c_str()) == 0;
    }

    // Back where it was; a folder gone since leaves it in the library's, which no step after depends on.
    ~InLibraryFolder()
    {
        if (changed)
            changed = chdir (previous) != 0;
    }

private:
    char previous[4096] {};
    bool changed = false;
};

struct Library
{
    void* handle = nullptr;
    LADSPA_Descriptor_Function descriptorFunction = nullptr;
};

// Loads the library and looks up its entry, as JUCE's module handle opens it.
std::optional<Library> open (const std::string& file)
{
    fact ({ "dlopen", file });
    Library library;
    library.handle = dlopen (file.c_str(), RTLD_LOCAL | RTLD_NOW);

    if (library.handle == nullptr)
    {
        const auto* error = dlerror();
        fact ({ "dlopen-error", error != nullptr ? error : "unknown error" });
        return std::nullopt;
    }

    library.descriptorFunction = reinterpret_cast<LADSPA_Descriptor_Function> (dlsym (library.handle, "ladspa_descriptor"));
    return library;
}

void close (const Library& library)
{
    fact ({ "dlclose" });
    dlclose (library.handle);
}

struct Instance
{
    const LADSPA_Descriptor* descriptor = nullptr;
    LADSPA_Handle handle = nullptr;
    std::string label;
    std::vector<LADSPA_Data> controls;   // where its control ports are connected
};

const LADSPA_Descriptor* descriptorAt (const Library& library, unsigned long index)
{
    fact ({ "ladspa_descriptor", std::to_string (index) });
    return library.descriptorFunction (index);
}

// Makes the plug-in at `index` as JUCE makes an instance: with `allSteps`, initialised as JUCE
// initialises it (each control port connected, then activate and deactivate). nullopt when
// there is none to make.
std::optional<Instance> make (const Library& library, unsigned long index, bool allSteps)
{
    Instance instance;
    instance.descriptor = descriptorAt (library, index);

    if (instance.descriptor == nullptr)
    {
        fact ({ "descriptor-null", std::to_string (index) });
        return std::nullopt;
    }

    const auto& d = *instance.descriptor;
    instance.label = textOf (d.Label);
    fact ({ "instantiate", instance.label });
    instance.handle = d.instantiate (&d, scanSampleRate);

    if (instance.handle == nullptr)
    {
        fact ({ "instantiate-failed", instance.label });
        return std::nullopt;
    }

    fact ({ "instantiated", instance.label });

    if (! allSteps)
        return instance;

    // JUCE reads each control port's name and range hint to make its parameter, then connects it:
    // a plug-in whose tables are broken faults here as in a scan.
    fact ({ "connect_port", instance.label });
    instance.controls.resize (std::min (d.PortCount, maxPorts));

    for (unsigned long port = 0; port < instance.controls.size(); ++port)
    {
        if ((d.PortDescriptors[port] & LADSPA_PORT_CONTROL) != 0)
        {
            tablesRead = tablesRead + textOf (d.PortNames[port]).size() + (size_t) d.PortRangeHints[port].HintDescriptor;
            d.connect_port (instance.handle, port, &instance.controls[port]);
        }
    }

    for (const auto& [name, call] : { std::pair { "activate", d.activate }, std::pair { "deactivate", d.deactivate } })
    {
        if (call != nullptr)
        {
            fact ({ name, instance.label });
            call (instance.handle);
        }
    }

    return instance;
}

void destroy (const Instance& instance)
{
    if (instance.descriptor->cleanup != nullptr)
    {
        fact ({ "cleanup", instance.label });
        instance.descriptor->cleanup (instance.handle);
    }
}

} // namespace

void takeLadspaSteps (const std::string& file, bool allSteps)
{
    diagnoseOutput::setBinary (file);
    std::optional<Library> library;
    std::optional<Instance> first;

    // findAllTypesForFile: the first plug-in.
    {
        const InLibraryFolder folder (file);
        library = open (file);

        if (! library)
            return;

        if (library->descriptorFunction == nullptr)
        {
            fact ({ "no-ladspa_descriptor" });

            if (allSteps)
                close (*library);

            return;
        }

        first = make (*library, 0, allSteps);
    }

    unsigned long count = 0;

    if (first)
    {
        for (; count < maxPlugins; ++count)
        {
            const auto* descriptor = descriptorAt (*library, count);

            if (descriptor == nullptr)
                break;

            // JUCE takes each one's name.
            tablesRead = tablesRead + textOf (descriptor->Name).size();
            fact ({ "plugin", std::to_string (count), textOf (descriptor->Label) });
        }

        fact ({ "plugins", std::to_string (count) });
    }

    if (! allSteps)
    {
        // Each plug-in's own instance, from the module already loaded: nothing is torn down.
        for (unsigned long index = 1; index < count; ++index)
            make (*library, index, false);

        return;
    }

    if (first)
        destroy (*first);

    close (*library);

    // brimvax-format-scanner: each plug-in made again, in a module loaded again.
    for (unsigned long index = 0; index < count; ++index)
    {
        std::optional<Instance> instance;

        {
            const InLibraryFolder folder (file);
            library = open (file);

            if (! library)
                continue;

            if (library->descriptorFunction != nullptr)
                instance = make (*library, index, true);
        }

        if (instance)
            destroy (*instance);

        close (*library);
    }
}
