// brimvax-diagnose: finds out why a VST3 bundle gave a scan no plug-in, by taking the steps a scan
// takes one at a time and printing what each step showed. The host starts it under the same time
// and memory limits as a scan, because loading the binary runs the plug-in's code.
//
//   brimvax-diagnose [--module-info FILE]... [--binary FILE]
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
//   create-failed NAME | initialize-failed NAME | usable NAME
//   summary CLASSES AUDIO NOT-CREATED NOT-INITIALISED USABLE   after the last class
//   done
// A step that begins and never ends tells the host where the process crashed or hung. What the
// plug-in itself prints goes to standard error: standard output is moved aside before any of its
// code runs, so its text cannot pass for a fact.

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "public.sdk/source/vst/moduleinfo/moduleinfoparser.h"
#include "public.sdk/source/vst/utility/uid.h"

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

int factsOut = -1;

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

void checkBinary (const std::string& file)
{
    fact ({ "load", file });

    // As the framework loads it.
    void* module = dlopen (file.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (module == nullptr)
    {
        const auto* error = dlerror();
        fact ({ "load-error", error != nullptr ? error : "unknown error" });
        return;
    }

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
        const bool initialised = component->initialize (&host) == kResultOk;
        fact ({ initialised ? "usable" : "initialize-failed", name });
        ++(initialised ? usable : notInitialised);

        if (initialised)
            component->terminate();

        component->release();
    }

    fact ({ "summary", std::to_string (listed), std::to_string (audio), std::to_string (notCreated),
            std::to_string (notInitialised), std::to_string (usable) });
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
        else
        {
            std::fputs ("Usage: brimvax-diagnose [--module-info FILE]... [--binary FILE]\n", stderr);
            return 1;
        }
    }

    for (const auto& file : moduleInfo)
        checkModuleInfo (file);

    if (! binary.empty())
        checkBinary (binary);

    fact ({ "done" });

    // Nothing of the plug-in is torn down: what it does on unloading is not what is asked here.
    _exit (0);
}
