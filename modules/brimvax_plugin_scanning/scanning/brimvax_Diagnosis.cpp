/*
 * Works out, in words, why a plug-in scan found nothing, crashed or ran past a limit, by running a
 * separate helper program over the same plug-in and reading what it prints. For a VST3 bundle,
 * layoutOf first checks the bundle on disk. commandFor or crashDiagnosisCommand then build the
 * helper's command line from that layout, and runProcess runs it with the scan's own limits and
 * environment. factsIn turns the helper's tab-separated output lines into DiagnosisFacts.
 * reasonFor, ladspaReason, crashFrom and explainLimit combine the layout, those facts and how the
 * helper process ended into one reason, which the public entry points pass through cleaned. A
 * LADSPA library skips the layout step, and a cancelled helper run yields no reason (nullopt or
 * false) rather than a diagnosis.
 */
#include "brimvax_Diagnosis.h"
#include "brimvax_Discovery.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <signal.h>
#include <sys/utsname.h>

namespace brimvax
{

// A named namespace, not an anonymous one: the module is one translation unit, and these names
// must not meet another part's.
namespace diagnosis
{

namespace fs = std::filesystem;

// Compared with a "class" line's second field in factsIn; classes of any other category are only
// collected by name in otherCategories.
constexpr const char* audioModuleCategory = "Audio Module Class";
constexpr size_t maxListed = 6;        // names put in a reason before "and N more"
constexpr size_t maxFieldBytes = 300;  // of any one text the helper printed
// Bound on a whole reason, applied once at the end, so a long list of names is cut at the last
// whole character that fits instead of being dropped.
constexpr size_t maxReasonBytes = 1000;

// Valid UTF-8 on one line, at most `maxBytes`: text from a process that ran plug-in code goes
// into JSON and the cache, and the framework has no conversion that replaces what is invalid.
std::string cleaned (std::string_view text, size_t maxBytes)
{
    std::string out;

    for (size_t i = 0; i < text.size();)
    {
        const auto c = (unsigned char) text[i];
        // The lead byte gives the sequence length: 110xxxxx two, 1110xxxx three, 11110xxx four; a
        // stray continuation byte (10xxxxxx) or 0xF8 and above gets 0, which marks it invalid.
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // A sequence cut off by the end of the text is invalid, so a truncated last character
        // becomes "?".
        bool valid = length != 0 && i + length <= text.size();

        for (size_t k = 1; valid && k < length; ++k)
            valid = ((unsigned char) text[i + k] >> 6) == 0x2;

        if (valid && length > 1)
        {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
            unsigned int value = c & (0xff >> (length + 1));

            // The lead byte's payload bits are kept by the masks 0x1f, 0x0f or 0x07 for two, three
            // or four bytes; each continuation byte then adds six bits.
            for (size_t k = 1; k < length; ++k)
                value = (value << 6) | ((unsigned char) text[i + k] & 0x3f);

            // Smallest value each length may carry. Example: C0 80 decodes to 0, below 0x80, so it
            // is an overlong form and becomes "?", and its 80 byte, taken alone next, becomes a
            // second "?".
            const unsigned int smallest[] { 0, 0, 0x80, 0x800, 0x10000 };
            valid = value >= smallest[length] && value <= 0x10ffff && (value < 0xd800 || value > 0xdfff);
        }

        // Control characters, tab, newline and DEL among them, become a space, which keeps every
        // text on one line.
        const auto piece = ! valid ? std::string_view ("?")
                         : length == 1 && (c < 0x20 || c == 0x7f) ? std::string_view (" ")
                         : text.substr (i, length);

        // Stops before the piece that would pass the bound, so a multi-byte character is never
        // split and the result never exceeds maxBytes; with maxBytes 0 the result is empty.
        if (out.size() + piece.size() > maxBytes)
            break;

        out += piece;
        // An invalid byte advances by one only, so the byte after it is checked as a possible
        // start of a valid sequence.
        i += valid ? length : 1;
    }

    return out;
}

// Splits a helper line at each tab into views into `line`, keeping empty fields: "a\t\tb" gives
// "a", "" and "b", and an empty line gives one empty field, so the result is never empty.
std::vector<std::string_view> fieldsOf (std::string_view line)
{
    std::vector<std::string_view> fields;

    for (size_t start = 0;;)
    {
        const auto tab = line.find ('\t', start);
        fields.push_back (line.substr (start, tab == std::string_view::npos ? std::string_view::npos : tab - start));

        if (tab == std::string_view::npos)
            return fields;

        start = tab + 1;
    }
}

// Reads leading decimal digits and stops at the first other character, so "12x" gives 12 and "" or
// "-3" gives 0. Once the value passes 100000000 it takes no more digits, which keeps it within
// int: "1234567890" gives 123456789.
int numberIn (std::string_view text)
{
    int value = 0;

    for (const char c : text)
    {
        if (c < '0' || c > '9' || value > 100000000)
            return value;

        value = value * 10 + (c - '0');
    }

    return value;
}

// Keeps first-seen order, drops repeats and takes at most 32 items, so repeated category lines
// from the helper cannot grow the list further.
void addDistinct (std::vector<std::string>& list, const std::string& item)
{
    if (list.size() < 32 && std::find (list.begin(), list.end(), item) == list.end())
        list.push_back (item);
}

// plural (1, "class", "classes") gives "1 class"; 0 and 3 give "0 classes" and "3 classes".
std::string plural (int n, const char* one, const char* many)
{
    return std::to_string (n) + " " + (n == 1 ? one : many);
}

// "a, b, c" for at most a few names, then "and N more".
std::string listOf (const std::vector<std::string>& names)
{
    std::string text;

    // Eight names give the first six joined by commas, then " and 2 more"; an empty list gives an
    // empty string.
    for (size_t i = 0; i < names.size() && i < maxListed; ++i)
        text += (i == 0 ? "" : ", ") + names[i];

    if (names.size() > maxListed)
        text += " and " + std::to_string (names.size() - maxListed) + " more";

    return text;
}

std::string quoted (const std::string& name)
{
    return "\"" + name + "\"";
}

// "Echo.so" for "/path/Echo.vst3/Contents/x86_64-linux/Echo.so".
std::string fileNameIn (const std::string& path)
{
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned.
    return path.substr (path.rfind ('/') + 1);
}

// "SIGSEGV (Segmentation fault)".
std::string signalText (int signalNumber)
{
    // sigdescr_np gives null for a number it has no description for; the name then stands alone.
    const char* description = sigdescr_np (signalNumber);
    return signalName (signalNumber) + (description != nullptr ? std::string (" (") + description + ")" : std::string());
}

std::string platformFolderName()
{
   #if defined (__APPLE__)
    return "MacOS";
   #else
    utsname machine {};
    uname (&machine);
    // uname's machine field, such as "x86_64", names the folder the bundle is expected to hold:
    // Contents/x86_64-linux.
    return std::string (machine.machine) + "-linux";
   #endif
}

// On Linux the stem "Echo" of "Echo.vst3" becomes "Echo.so"; on macOS the binary carries the bare
// stem.
std::string binaryNameFor (const std::string& bundleName)
{
   #if defined (__APPLE__)
    return bundleName;
   #else
    return bundleName + ".so";
   #endif
}

// The file name a bundle path ends in, trailing slashes aside.
std::string lastNameOf (std::string path)
{
    // Stops at one character so "/" stays "/"; "/a/Echo.vst3//" becomes "/a/Echo.vst3" and gives
    // "Echo.vst3".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();

    return fs::path (path).filename().string();
}

// Sorted names in `folder`: all of them or, with `foldersOnly`, its folders.
std::vector<std::string> namesIn (const fs::path& folder, bool foldersOnly)
{
    std::vector<std::string> names;
    std::error_code error;

    // Any error, in opening the folder or in advancing, ends the loop with the names found so far;
    // no exception is thrown.
    for (fs::directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
        if (! foldersOnly || it->is_directory (error))
            names.push_back (cleaned (it->path().filename().string(), maxFieldBytes));

    // Sorted so a reason lists the same folder the same way each time, whatever order the file
    // system gives.
    std::sort (names.begin(), names.end());
    return names;
}

// Checks the layout in the order layoutOf fills it, each flag implying those before, and returns
// the first gap; an empty string means a binary was found and the layout explains nothing.
std::string layoutReason (const BundleLayout& layout)
{
    if (! layout.hasVst3Name)
        return "the path does not end in .vst3";

    if (! layout.exists)
        return "the bundle does not exist";

    if (! layout.isFolder)
        return "the bundle is a file, not a folder";

    if (! layout.hasContents)
        return "the bundle has no Contents folder";

    if (! layout.hasPlatformFolder)
    {
        auto others = layout.contentsFolders;
        // Resources holds no binary, so it is left out of the folders named. Example: Contents
        // with Resources and x86_64-win gives "no x86_64-linux binary; the bundle has only
        // x86_64-win".
        others.erase (std::remove (others.begin(), others.end(), "Resources"), others.end());

        return "no " + layout.platformFolder + " binary; "
             + (others.empty() ? std::string ("the bundle has no binary folder") : "the bundle has only " + listOf (others));
    }

    if (layout.binary.empty())
    {
        // binaryName and platformFiles are both cleaned with the same bound, so the name lookup
        // below compares texts made the same way.
        const auto expected = "no binary Contents/" + layout.platformFolder + "/" + layout.binaryName + "; ";

        // A name that is there but is no file: a folder, or a link to nothing.
        if (std::find (layout.platformFiles.begin(), layout.platformFiles.end(), layout.binaryName) != layout.platformFiles.end())
            return expected + "that name is a folder or a broken link";

        // Example: a platform folder holding only Other.so gives "no binary
        // Contents/x86_64-linux/Echo.so; the folder has only Other.so".
        return expected + (layout.platformFiles.empty() ? std::string ("the folder is empty") : "the folder has only " + listOf (layout.platformFiles));
    }

    return {};
}

// How the helper ended when it did not get to its last line, e.g. "crashed (signal 11, Segmentation fault)".
std::string endingOf (const ProcessObservation& helper)
{
    // A limit is reported ahead of any signal; with neither signal nor exit status the status
    // printed is -1.
    if (helper.limitHit == LimitHit::time)
        return "ran past the time limit";

    if (helper.limitHit == LimitHit::memory)
        return "passed the memory limit (reached " + mebibytes (helper.peakResidentBytes) + ")";

    if (helper.signal)
        return "crashed (signal " + std::to_string (*helper.signal) + ", " + strsignal (*helper.signal) + ")";

    return "ended with status " + std::to_string (helper.exitStatus.value_or (-1));
}

std::string moduleInfoLabel (const std::string& file)
{
    // Tells apart the two places layoutOf looks in: Contents/Resources/moduleinfo.json is shown as
    // "moduleinfo.json", Contents/moduleinfo.json by its path in the bundle.
    return fs::path (file).parent_path().filename() == "Resources" ? "moduleinfo.json" : "Contents/moduleinfo.json";
}

// Why the framework took nothing from one module-information file.
std::string moduleInfoRejection (const ModuleInfoFacts* facts, const std::optional<ProcessObservation>& helper)
{
    // Null when the helper's record for this file is missing or names another path, as reasonFor
    // decides.
    if (facts == nullptr)
        return "not read";

    // finished is set by any of the three result lines; without one, the parser stopped after its
    // "info" line, and how the helper ended says why.
    if (! facts->finished)
        return "its parser " + (helper ? endingOf (*helper) : std::string ("stopped"));

    if (! facts->unreadable.empty())
        return "cannot be read: " + facts->unreadable;

    if (! facts->error.empty())
    {
        auto where = facts->line.empty() ? std::string() : " at line " + facts->line;

        if (! facts->line.empty() && ! facts->column.empty())
            where += ", column " + facts->column;

        return facts->error + where;
    }

    if (facts->classes == 0)
        return "it lists no classes";

    if (facts->audioClasses == 0)
        return "it lists no audio-module class"
             + (facts->otherCategories.empty() ? std::string() : ", only " + listOf (facts->otherCategories));

    if (facts->usableClasses == 0)
        return facts->audioClasses == 1 ? "its audio-module class has no valid CID"
                                        : "none of its " + std::to_string (facts->audioClasses) + " audio-module classes has a valid CID";

    // Reached when the file's own counts show usable classes; the reason then says the scan still
    // took none.
    return "it lists " + plural (facts->usableClasses, "audio-module class", "audio-module classes") + ", yet the scan took none";
}

std::string codeReason (const CodeFacts& code, bool done, const std::optional<ProcessObservation>& helper)
{
    // A load error outranks everything else, whether or not the helper reached its "done" line.
    if (! code.loadError.empty())
        return "the binary cannot be loaded: " + code.loadError;

    if (! done)
    {
        // Without "done", the last step the helper began is where it stopped, and `ending` says
        // how, from the process's own end where the helper ran.
        const auto ending = helper ? endingOf (*helper) : std::string ("stopped");

        if (code.step.empty())
            return "the binary was not tried";

        if (code.step == "load")
            return "the binary " + ending + " while being loaded";

        if (code.step == "entry")
            return "the binary " + ending + " in ModuleEntry";

        if (code.step == "factory")
            return "the binary " + ending + " in GetPluginFactory";

        if (code.step == "create" || code.step == "initialize")
            return "the binary " + ending + " while creating and initialising " + quoted (code.creating);

        if (code.step == "buses")
            return "the binary " + ending + " while counting the buses of " + quoted (code.creating);

        if (code.step == "terminate")
            return "the binary " + ending + " while terminating " + quoted (code.creating);

        // Any other step, such as "classes" set by class lines, means it stopped while the
        // factory's classes were being listed.
        return "the binary " + ending + " while listing its factory's classes";
    }

    if (code.entryRefused)
        return "the binary's ModuleEntry returned false";

    if (code.noFactoryEntry)
        return "the binary has no VST3 entry point (GetPluginFactory)";

    if (code.factoryNull)
        return "the binary's GetPluginFactory returned no factory";

    // *code.classCount is read only after value_or (0) > 0 has shown a count is there; a factory
    // claiming 3 classes with no class line gives "its factory claims 3 classes but describes
    // none".
    if (code.classes == 0)
        return code.classCount.value_or (0) > 0 ? "its factory claims " + plural (*code.classCount, "class", "classes") + " but describes none"
                                                : std::string ("its factory lists no classes");

    if (code.audioClasses == 0)
        return "its factory lists no audio-module class, only " + listOf (code.otherCategories);

    if (code.usable > 0)
        return "its factory offers " + plural (code.usable, "audio-module class", "audio-module classes")
             + " that can be created and initialised, yet the scan took none";

    // No audio class is usable here. If every one failed creation the word is "created", if every
    // one failed initialisation "initialised"; a mix, say 3 classes with 2 not created and 1 not
    // initialised, gives "created and initialised".
    const auto what = code.notCreated == code.audioClasses ? "created" : code.notInitialised == code.audioClasses ? "initialised" : "created and initialised";

    // audioNames holds at most maxListed names from class lines; with none recorded the name shows
    // as an empty quoted string.
    if (code.audioClasses == 1)
        return "its audio-module class " + quoted (code.audioNames.empty() ? std::string() : code.audioNames.front()) + " cannot be " + what;

    return "none of its " + std::to_string (code.audioClasses) + " audio-module classes can be " + what;
}

// Each flag is computed only when the one before held, so a failed check leaves every later flag
// false; file-system errors go into `error` and make a check false instead of throwing.
BundleLayout layoutOf (const std::string& bundle)
{
    BundleLayout layout;
    const auto name = lastNameOf (bundle);
    const fs::path root (bundle);
    std::error_code error;

    layout.platformFolder = platformFolderName();
    // Cleaned because it goes into reasons; the binary path built below uses the uncleaned stem,
    // as the file on disk has it.
    layout.binaryName = cleaned (binaryNameFor (fs::path (name).stem().string()), maxFieldBytes);
    layout.hasVst3Name = hasVst3BundleName (name);   // the test discovery makes
    layout.exists = layout.hasVst3Name && fs::exists (root, error);
    layout.isFolder = layout.exists && fs::is_directory (root, error);
    layout.hasContents = layout.isFolder && fs::is_directory (root / "Contents", error);

    // Without Contents, the lists and the binary stay empty and layoutReason stops at the first
    // false flag.
    if (! layout.hasContents)
        return layout;

    layout.contentsFolders = namesIn (root / "Contents", true);

    // The order matters: commandFor passes these files to the helper in this order, and reasonFor
    // matches the helper's records to them by index.
    for (const auto& file : { root / "Contents" / "Resources" / "moduleinfo.json", root / "Contents" / "moduleinfo.json" })
        if (fs::is_regular_file (file, error))
            layout.moduleInfoFiles.push_back (file.string());

    const auto platform = root / "Contents" / layout.platformFolder;
    layout.hasPlatformFolder = fs::is_directory (platform, error);

    if (! layout.hasPlatformFolder)
        return layout;

    layout.platformFiles = namesIn (platform, false);
    const auto binary = platform / binaryNameFor (fs::path (name).stem().string());

    // Anything that exists and is not a folder counts, a link to a file among them; a broken link
    // does not exist, so it and a folder both leave binary empty.
    if (fs::exists (binary, error) && ! fs::is_directory (binary, error))
        layout.binary = binary.string();

    return layout;
}

// Reads the helper's output one line at a time; the first tab-separated field is a key and the
// rest its values, and lines with an unknown key are skipped.
DiagnosisFacts factsIn (std::string_view output)
{
    DiagnosisFacts facts;
    auto& code = facts.code;
    int classes = 0, audio = 0, notCreated = 0, notInitialised = 0, usable = 0;

    for (size_t start = 0; start < output.size();)
    {
        // The last line needs no newline: find gives npos and min caps it at the size; a trailing
        // newline ends the loop without an extra empty line.
        const auto end = std::min (output.find ('\n', start), output.size());
        const auto fields = fieldsOf (output.substr (start, end - start));
        start = end + 1;

        // fieldsOf always returns at least one field, so an empty line has key "" and matches
        // nothing.
        const auto key = fields[0];
        const auto text = [&fields] (size_t i) { return i < fields.size() ? cleaned (fields[i], maxFieldBytes) : std::string(); };
        // Module-information lines attach to the latest "info" record; any that come before the
        // first are ignored.
        auto* info = facts.moduleInfo.empty() ? nullptr : &facts.moduleInfo.back();

        // At most four records are kept; a fifth "info" line is ignored, and info-* lines after it
        // update the fourth record.
        if (key == "info" && facts.moduleInfo.size() < 4)
        {
            facts.moduleInfo.push_back ({});
            facts.moduleInfo.back().file = text (1);
        }
        else if (info != nullptr && key == "info-unreadable")
        {
            info->finished = true;
            info->unreadable = text (1);
        }
        else if (info != nullptr && key == "info-error")
        {
            info->finished = true;
            info->error = text (1);
            info->line = text (2);
            info->column = text (3);
        }
        else if (info != nullptr && key == "info-classes")
        {
            info->finished = true;
            info->classes = numberIn (text (1));
            info->audioClasses = numberIn (text (2));
            info->usableClasses = numberIn (text (3));
        }
        else if (info != nullptr && key == "info-category")
        {
            addDistinct (info->otherCategories, text (1));
        }
        else if (key == "load" || key == "entry" || key == "factory")
        {
            // code.step always holds the last step the helper began, so when the output stops
            // early it names the step it stopped in.
            code.step = std::string (key);
        }
        else if (key == "load-error" || key == "dlopen-error")
        {
            // Both kinds of load failure land in the same field, a later one replacing an earlier.
            code.loadError = text (1);
        }
        else if (key == "entry-refused")
        {
            code.entryRefused = true;
        }
        else if (key == "no-factory-entry")
        {
            code.noFactoryEntry = true;
        }
        else if (key == "factory-null")
        {
            code.factoryNull = true;
        }
        else if (key == "classes")
        {
            code.step = "classes";
            // classCount stays unset when no "classes" line comes, which codeReason tells apart
            // from a count of 0.
            code.classCount = numberIn (text (1));
        }
        else if (key == "class")
        {
            code.step = "classes";
            ++classes;

            // Only the first maxListed audio names are kept, while `audio` counts every one.
            if (text (1) == audioModuleCategory)
            {
                ++audio;

                if (code.audioNames.size() < maxListed)
                    code.audioNames.push_back (text (2));
            }
            else
            {
                addDistinct (code.otherCategories, text (1));
            }
        }
        else if (key == "create" || key == "initialize" || key == "buses" || key == "terminate" || key == "instantiate"
                 || key == "connect_port" || key == "activate" || key == "deactivate" || key == "cleanup")
        {
            code.step = std::string (key);
            code.creating = text (1);
        }
        else if (key == "unload" || key == "close" || key == "exit" || key == "dlopen" || key == "dlclose")
        {
            code.step = std::string (key);
        }
        else if (key == "ladspa_descriptor")
        {
            code.step = std::string (key);
            // Read as a number and printed back, so the index shown by stepPhrase is only digits.
            code.descriptorIndex = std::to_string (numberIn (text (1)));
        }
        else if (key == "no-ladspa_descriptor")
        {
            code.noLadspaDescriptor = true;
        }
        else if (key == "descriptor-null")
        {
            code.descriptorNull = true;
        }
        else if (key == "plugins")
        {
            // ladspaReason tests whether this count arrived at all, not only its value.
            code.ladspaPlugins = numberIn (text (1));
        }
        else if (key == "instantiate-failed")
        {
            ++code.notInstantiated;

            if (code.notInstantiatedLabels.size() < maxListed)
                code.notInstantiatedLabels.push_back (quoted (text (1)));
        }
        else if (key == "fault" && ! code.faultSignal && fields.size() >= 3)
        {
            // Only the first fault line with a signal and an address is kept; later ones do not
            // replace it.
            code.faultSignal = numberIn (text (1));
            code.faultAddress = text (2);
        }
        else if (key == "fault-place" && code.faultModule.empty())
        {
            // Only the file name of the module path is kept, such as "Echo.so"; as with the other
            // first-only keys, a later line is ignored.
            code.faultModule = fileNameIn (text (1));
            code.faultFunction = text (2);
        }
        else if (key == "caller" && code.callerModule.empty())
        {
            code.callerModule = fileNameIn (text (1));
            code.callerFunction = text (2);
        }
        else if (key == "exception" && ! code.threw)
        {
            // The first exception wins; crashFrom believes it only when the helper ended by
            // SIGABRT.
            code.threw = true;
            code.exceptionType = text (1);
            code.exceptionWhat = text (2);
        }
        else if (key == "create-failed" || key == "initialize-failed" || key == "usable")
        {
            code.step = "classes";
            // The conditional picks the local counter to increment: "create-failed" adds to
            // notCreated, "initialize-failed" to notInitialised, "usable" to usable.
            ++(key == "create-failed" ? notCreated : key == "initialize-failed" ? notInitialised : usable);
        }
        else if (key == "summary" && fields.size() >= 6)
        {
            // A summary with all five counts replaces the counts tallied from per-class lines; one
            // with fewer fields is ignored.
            code.summarised = true;
            code.classes = numberIn (text (1));
            code.audioClasses = numberIn (text (2));
            code.notCreated = numberIn (text (3));
            code.notInitialised = numberIn (text (4));
            code.usable = numberIn (text (5));
        }
        else if (key == "done")
        {
            facts.done = true;
        }
    }

    // Without a summary, as when the helper stopped partway, the tallies of the lines seen so far
    // stand.
    if (! code.summarised)
    {
        code.classes = classes;
        code.audioClasses = audio;
        code.notCreated = notCreated;
        code.notInitialised = notInitialised;
        code.usable = usable;
    }

    return facts;
}

// Builds "<label> rejected (...); ... then: <layout or code reason>". Example: one Resources file
// that lists no classes and a ModuleEntry that returned false give "moduleinfo.json rejected (it
// lists no classes); then: the binary's ModuleEntry returned false".
std::string reasonFor (const BundleLayout& layout, const DiagnosisFacts& facts, const std::optional<ProcessObservation>& helper)
{
    // A helper that did not start, or that ended before its first step (not the helper, or a
    // broken one), says nothing about the plug-in.
    const bool noFacts = helper && facts.moduleInfo.empty() && facts.code.step.empty() && ! facts.done;

    // With no helper at all (nullopt) this branch is skipped and the reason rests on the layout
    // and empty facts.
    if (helper && (! helper->started || noFacts))
    {
        const auto fromLayout = layoutReason (layout);
        const auto why = ! helper->started ? std::string ("could not start: ") + std::strerror (helper->startError)
                                           : endingOf (*helper) + " before its first step";
        // A layout gap still explains the bundle; only with a complete layout does it say no
        // plug-in was found, and then adds why the helper gave nothing.
        return cleaned ((fromLayout.empty() ? std::string ("no plug-in found") : fromLayout) + " (the diagnosis helper " + why + ")",
                        maxReasonBytes);
    }

    std::string reason;

    for (size_t i = 0; i < layout.moduleInfoFiles.size(); ++i)
    {
        const auto& file = layout.moduleInfoFiles[i];
        // Records follow the files in command order; a record that is missing or whose file
        // differs from the cleaned path is treated as not read.
        const auto* read = i < facts.moduleInfo.size() && facts.moduleInfo[i].file == cleaned (file, maxFieldBytes)
                         ? &facts.moduleInfo[i] : nullptr;
        reason += moduleInfoLabel (file) + " rejected (" + moduleInfoRejection (read, helper) + "); ";
    }

    if (! reason.empty())
        reason += "then: ";

    const auto fromLayout = layoutReason (layout);
    // A layout gap outranks what the code did: with no binary, codeReason could only say it was
    // not tried.
    reason += ! fromLayout.empty() ? fromLayout : codeReason (facts.code, facts.done, helper);
    return cleaned (reason, maxReasonBytes);
}

// The step the helper began last, as words that follow how it failed.
std::string stepPhrase (const CodeFacts& code)
{
    const auto& step = code.step;
    const auto name = quoted (code.creating);

    if (step == "load")       return "while loading the binary";
    if (step == "entry")      return "in ModuleEntry";
    if (step == "factory")    return "in GetPluginFactory";
    if (step == "create")     return "while creating " + name;
    if (step == "initialize") return "while initialising " + name;
    if (step == "buses")      return "while counting the buses of " + name;
    if (step == "terminate")  return "while terminating " + name;
    if (step == "unload")     return "in ModuleExit";
    if (step == "close")      return "while unloading the binary";
    if (step == "exit")       return "as the process exited";

    // A LADSPA library's steps, named after its calls.
    if (step == "dlopen")     return "while loading the library";
    if (step == "ladspa_descriptor") return "in ladspa_descriptor(" + code.descriptorIndex + ")";
    if (step == "instantiate" || step == "connect_port" || step == "activate" || step == "deactivate" || step == "cleanup")
        return "in " + step + " of " + name;
    if (step == "dlclose")    return "while unloading the library";
    // Reached for "classes" and for any step not named above, an empty one included.
    return "while listing the factory's classes";
}

// Why a LADSPA library gave nothing, in JUCE's terms: the format takes none of a library's
// plug-ins when the first cannot be made, and brimvax-format-scanner leaves out each other one
// that cannot.
std::string ladspaReason (const DiagnosisFacts& facts, const ProcessObservation& helper)
{
    const auto& code = facts.code;

    // Unlike reasonFor, there is no layout to fall back on: a helper that reported no step leaves
    // only "no plug-in found".
    if (! helper.started || code.step.empty())
    {
        const auto why = ! helper.started ? std::string ("could not start: ") + std::strerror (helper.startError)
                                          : endingOf (helper) + " before its first step";
        return "no plug-in found (the diagnosis helper " + why + ")";
    }

    if (! code.loadError.empty())
        return "the library cannot be loaded: " + code.loadError;

    // Without "done", how the helper ended plus the last step it began, such as "the library ran
    // past the time limit in ladspa_descriptor(2)".
    if (! facts.done)
        return "the library " + endingOf (helper) + " " + stepPhrase (code);

    if (code.noLadspaDescriptor)
        return "the library has no LADSPA entry point (ladspa_descriptor)";

    // No plug-in count arrived: either ladspa_descriptor(0) gave nothing, or the other case is
    // read as the first plug-in failing to instantiate.
    if (! code.ladspaPlugins)
        return code.descriptorNull ? std::string ("its ladspa_descriptor(0) returns no plug-in")
             : "its first plug-in " + (code.notInstantiatedLabels.empty() ? std::string() : code.notInstantiatedLabels.front() + " ")
               + "cannot be instantiated (instantiate returned NULL), and then none of the library's plug-ins is taken";

    // Labels are already quoted and capped at maxListed, so the rest are counted here: 8 failures
    // with 6 labels give the six names, then " and 2 more", then " cannot be instantiated".
    return "its ladspa_descriptor lists " + plural (*code.ladspaPlugins, "plug-in", "plug-ins")
         + (code.notInstantiated == 0 ? std::string()
                                      : ", of which " + listOf (code.notInstantiatedLabels)
                                        + (code.notInstantiated > (int) code.notInstantiatedLabels.size()
                                               ? " and " + std::to_string (code.notInstantiated - (int) code.notInstantiatedLabels.size()) + " more"
                                               : std::string())
                                        + " cannot be instantiated")
         + ", yet the scan took none";
}

// True when `function`, where the host saw the fault, is the plug-in's code of the step the
// helper says it was in (its interface's function by name); nothing to check for the steps
// that run no function of the plug-in's by name (loading, the process's exit).
bool functionIsOfStep (const std::string& function, const std::string& step)
{
    // A substring match on the symbol the host saw: "Echo::Processor::initialize(int)" matches
    // step "initialize". Steps without an entry here, such as load, close, exit or instantiate,
    // never match.
    const auto* name = step == "entry" ? "ModuleEntry" : step == "factory" ? "GetPluginFactory" : step == "create" ? "::createInstance("
                     : step == "initialize" ? "::initialize(" : step == "buses" ? "::getBusCount(" : step == "terminate" ? "::terminate("
                     : step == "unload" ? "ModuleExit" : step == "ladspa_descriptor" ? "ladspa_descriptor" : nullptr;
    return name != nullptr && function.find (name) != std::string::npos;
}

// The scanner's words for a status 2 or the usage line from plug-in code (brimvax_ScanOutcome.cpp),
// whose end the helper can make exact.
constexpr std::string_view whileCodeRan = " while the plug-in's code ran";

bool endsWith (const std::string& text, std::string_view end)
{
    // An end longer than the text never matches.
    return text.size() >= end.size() && text.compare (text.size() - end.size(), end.size(), end) == 0;
}

// How the scan ended, for a reason that goes on with what the helper saw.
std::string scanEnding (const ScanResult& result)
{
    // Tried in order: a signal from the scan, then the scanner's own words when they end in
    // whileCodeRan, else the exit status, -1 when there is none.
    if (result.signal)
        return "crashed in the scan (" + signalName (*result.signal) + ", " + (sigdescr_np (*result.signal) != nullptr ? sigdescr_np (*result.signal) : "unknown") + ")";

    if (endsWith (result.detail, whileCodeRan))
        return result.detail;

    return "crashed in the scan (status " + std::to_string (result.exitStatus.value_or (-1)) + ")";
}

// Rewrites result.detail and fills result.facts from the helper's re-run. Each case returns, tried
// in order of how much the host saw for itself: an exception confirmed by SIGABRT, a fault with a
// place, a limit, a signal without a place, a clean exit, and last an exit with a status.
void crashFrom (ScanResult& result, const DiagnosisFacts& facts, const std::optional<ProcessObservation>& helper)
{
    const auto& code = facts.code;
    auto& out = result.facts;

    // A helper that did not start, or that ended before its first step, says nothing about the plug-in.
    if (! helper || ! helper->started || code.step.empty())
    {
        const auto why = ! helper ? std::string ("was not run")
                       : ! helper->started ? std::string ("could not start: ") + std::strerror (helper->startError)
                       : endingOf (*helper) + " before its first step";
        // With nothing from the helper the scan's own detail is kept, or replaced by its signal's
        // name when it had one, and only the helper's failure is appended.
        result.detail = (result.signal ? signalText (*result.signal) + " in the scan" : result.detail) + " (the diagnosis helper " + why + ")";
        return;
    }

    const auto phrase = stepPhrase (code);
    const auto saidStep = " (the plug-in process says: " + phrase + ")";   // the step where nothing the host saw confirms it
    // Set before the cases; only the clean-exit case below clears it again.
    out.step = code.step;

    // Plug-in code runs in the helper and can write its lines too: how the helper ended is what
    // its wait status shows, and where it faulted is what the host saw at the signal's delivery
    // (the helper is traced). Its lines about an exception count only where they agree with the
    // wait status (an uncaught exception ends it with SIGABRT).
    const auto& seen = helper->fatalSignal;
    // Where the host recorded a caller of the faulting place, the caller's module and function are
    // reported instead of the fault place's own.
    const auto seenModule = ! seen ? std::string() : ! seen->place.callerModule.empty() ? seen->place.callerModule : seen->place.module;
    const auto seenFunction = ! seen ? std::string() : ! seen->place.callerModule.empty() ? seen->place.callerFunction : seen->place.function;
    const bool exceptionAgrees = code.threw && helper->signal == SIGABRT;

    if (exceptionAgrees)
    {
        // The abort and where the host saw it are facts; the exception only the process tells.
        out.exception = code.exceptionType;
        out.module = seenModule;
        out.function = seenFunction;
        // Where the function agrees with the step, the step is stated as fact after the place;
        // otherwise it goes inside the process's own account.
        const bool stepAgrees = functionIsOfStep (out.function, code.step);
        result.detail = signalText (SIGABRT)
                      + (out.module.empty() ? std::string() : " in " + out.module + (out.function.empty() ? std::string() : " (" + out.function + ")"))
                      + (stepAgrees ? " " + phrase : std::string())
                      + " (the plug-in process says: it threw " + code.exceptionType
                      + (code.exceptionWhat.empty() ? std::string() : " (" + quoted (code.exceptionWhat) + ")")
                      + (stepAgrees ? std::string() : " " + phrase) + ")";
        return;
    }

    if (seen)
    {
        out.fault = signalName (seen->signal);
        out.module = seenModule;
        out.function = seenFunction;
        // The function is left out where the step already names it ("in GetPluginFactory"). The
        // step is what the process says: stated as it is where the function the host saw it fault
        // in agrees, else given as the process's own account.
        const bool stepNamesFunction = ! out.function.empty() && phrase.rfind ("in " + out.function, 0) == 0
                                    && (phrase.size() == 3 + out.function.size() || phrase[3 + out.function.size()] == '(');
        // Example: function "GetPluginFactory" with phrase "in GetPluginFactory" gives "SIGSEGV
        // (Segmentation fault) in Echo.so in GetPluginFactory"; "in ladspa_descriptor(2)" also
        // names "ladspa_descriptor", as the next character is "(". The index is in range once the
        // prefix has matched.
        result.detail = signalText (seen->signal)
                      + (out.module.empty() ? std::string() : " in " + out.module + (out.function.empty() || stepNamesFunction ? std::string() : " (" + out.function + ")"))
                      + (functionIsOfStep (out.function, code.step) ? " " + phrase : saidStep);
        return;
    }

    if (helper->limitHit != LimitHit::none)
    {
        // The helper hit its own limit on the re-run, so the scan's ending is kept and the
        // helper's added: "...; when its steps were run again, it ran past the time limit (the
        // plug-in process says: ...)".
        result.detail = scanEnding (result) + "; when its steps were run again, it " + endingOf (*helper) + saidStep;
        return;
    }

    if (helper->signal)
    {
        out.fault = signalName (*helper->signal);
        // A signal with no place seen: only the process's word for the step is given, plus a note
        // when tracing failed.
        result.detail = signalText (*helper->signal) + saidStep
                      + (helper->traced ? std::string() : std::string (" (the diagnosis helper could not be traced: where it faulted was not seen)"));
        return;
    }

    // -1 stands for no recorded status. Any ending other than a clean exit is taken as plug-in
    // code ending the process: the scanner's words lose their whileCodeRan end and gain the step,
    // or else the helper's status is given.
    const auto status = helper->exitStatus.value_or (-1);

    // Status 0 after reaching "exit" means every step ran through and the crash did not happen
    // again, so no step is kept.
    if (status == 0 && code.step == "exit")
    {
        out.step.clear();
        result.detail = code.loadError.empty() ? scanEnding (result) + "; did not crash when its steps were run again"
                                               : scanEnding (result) + "; when its steps were run again, the binary cannot be loaded: " + code.loadError;
        return;
    }

    // Plug-in code ended the process.
    result.detail = endsWith (result.detail, whileCodeRan) ? result.detail.substr (0, result.detail.size() - whileCodeRan.size()) + saidStep
                                                          : "exited with status " + std::to_string (status) + saidStep;
}

std::vector<std::string> commandFor (const std::string& helperPath, const BundleLayout& layout)
{
    // Nothing to read means no helper run; diagnoseNothingFound then explains from the layout
    // alone.
    if (layout.binary.empty() && layout.moduleInfoFiles.empty())
        return {};

    std::vector<std::string> argv { helperPath };

    // Module-information files come first, in layoutOf's order, which reasonFor relies on to match
    // records to files.
    for (const auto& file : layout.moduleInfoFiles)
    {
        argv.push_back ("--module-info");
        argv.push_back (file);
    }

    if (! layout.binary.empty())
    {
        argv.push_back ("--binary");
        argv.push_back (layout.binary);
    }

    return argv;
}

// The helper takes the scan's steps again in the scan's own environment.
ProcessLimits helperLimits (const ScanRequest& request, double seconds, bool traced = false)
{
    // Fields in order: seconds, memory bound, traced; the environment is copied after so the
    // helper sees what the scan saw.
    ProcessLimits limits { seconds, request.memoryLimitBytes, traced };
    limits.environment = request.environment;
    return limits;
}

} // namespace diagnosis

BundleLayout readBundleLayout (const std::string& bundle)
{
    return diagnosis::layoutOf (bundle);
}

DiagnosisFacts readDiagnosisFacts (std::string_view helperOutput)
{
    return diagnosis::factsIn (helperOutput);
}

std::string reasonForNothingFound (const BundleLayout& layout, const DiagnosisFacts& facts,
                                   const std::optional<ProcessObservation>& helper)
{
    return diagnosis::reasonFor (layout, facts, helper);
}

std::vector<std::string> diagnosisCommand (const std::string& helperPath, const BundleLayout& layout)
{
    return diagnosis::commandFor (helperPath, layout);
}

std::string reasonForNoLadspaPlugin (const DiagnosisFacts& facts, const ProcessObservation& helper)
{
    // Cleaned here because ladspaReason builds its text raw.
    return diagnosis::cleaned (diagnosis::ladspaReason (facts, helper), diagnosis::maxReasonBytes);
}

std::optional<std::string> diagnoseNothingFound (const ScanRequest& request, const std::string& helperPath,
                                                 const std::atomic<bool>* cancel)
{
    // A LADSPA library is a single file with no bundle to check, so the helper runs on it
    // directly.
    if (request.format == "LADSPA")
    {
        // Without --all-steps: the calls that decide what a scan takes, nothing of the plug-ins torn down.
        const auto helper = runProcess ({ helperPath, "--ladspa", request.fileOrIdentifier },
                                        diagnosis::helperLimits (request, request.timeoutSeconds), cancel);

        // A cancelled run gives no reason at all, rather than one built from partial output.
        if (helper.limitHit == LimitHit::cancelled)
            return std::nullopt;

        return reasonForNoLadspaPlugin (readDiagnosisFacts (helper.stdoutText), helper);
    }

    const auto layout = readBundleLayout (request.fileOrIdentifier);
    const auto argv = diagnosisCommand (helperPath, layout);

    // With neither binary nor module information, layoutReason is non-empty and alone becomes the
    // reason; no process is started.
    if (argv.empty())
        return reasonForNothingFound (layout, {}, std::nullopt);

    const auto helper = runProcess (argv, diagnosis::helperLimits (request, request.timeoutSeconds), cancel);

    if (helper.limitHit == LimitHit::cancelled)
        return std::nullopt;

    return reasonForNothingFound (layout, readDiagnosisFacts (helper.stdoutText), helper);
}

void explainCrash (ScanResult& result, const DiagnosisFacts& facts, const std::optional<ProcessObservation>& helper)
{
    diagnosis::crashFrom (result, facts, helper);
    // crashFrom builds detail from printed texts and paths; cleaning bounds it once at the end.
    result.detail = diagnosis::cleaned (result.detail, diagnosis::maxReasonBytes);
}

std::vector<std::string> crashDiagnosisCommand (const std::string& helperPath, const BundleLayout& layout)
{
    // Only the binary is passed, not the module-information files; without a binary there is
    // nothing to re-run, and diagnoseCrash leaves the scan's own facts.
    if (layout.binary.empty())
        return {};

    // --all-steps includes the teardown steps, so a crash in terminate, ModuleExit or unloading
    // can be reached again.
    return { helperPath, "--all-steps", "--binary", layout.binary };
}

std::vector<std::string> ladspaDiagnosisCommand (const std::string& helperPath, const std::string& library)
{
    return { helperPath, "--all-steps", "--ladspa", library };
}

namespace diagnosis
{

// The helper's command line for taking every step of `request`'s scan again.
std::vector<std::string> allStepsCommand (const ScanRequest& request, const std::string& helperPath)
{
    if (request.format == "LADSPA")
        return ladspaDiagnosisCommand (helperPath, request.fileOrIdentifier);

    // Reads the bundle layout again to find the binary; an empty command means nothing to run.
    return crashDiagnosisCommand (helperPath, readBundleLayout (request.fileOrIdentifier));
}

} // namespace diagnosis

bool diagnoseCrash (const ScanRequest& request, const std::string& helperPath, ScanResult& result, const std::atomic<bool>* cancel)
{
    auto argv = diagnosis::allStepsCommand (request, helperPath);

    if (argv.empty())
        return true;   // nothing to run again: the scan's own facts stand

    // Traced from its start, so that where it faults is the host's own observation.
    argv.push_back ("--wait-for-tracer");
    // The traced flag asks runProcess to trace the helper, matching --wait-for-tracer; the time
    // bound is the scan's own.
    const auto helper = runProcess (argv, diagnosis::helperLimits (request, request.timeoutSeconds, true), cancel);

    // false only on cancellation; any other run, a failed start included, goes on to explain the
    // crash.
    if (helper.limitHit == LimitHit::cancelled)
        return false;

    explainCrash (result, readDiagnosisFacts (helper.stdoutText), helper);
    return true;
}

double limitDiagnosisSeconds (double scanTimeoutSeconds)
{
    // A quarter of the scan's timeout, capped at limitDiagnosisMaxSeconds: a 60-second timeout
    // gives 15 seconds unless the cap is lower.
    return std::min (scanTimeoutSeconds / 4, limitDiagnosisMaxSeconds);
}

void explainLimit (ScanResult& result, const DiagnosisFacts& facts, const std::optional<ProcessObservation>& helper)
{
    // The helper's step means something only when it too ended by a time or memory limit; any
    // other ending leaves result untouched.
    const bool endedByALimit = helper && helper->started && (helper->limitHit == LimitHit::time || helper->limitHit == LimitHit::memory);

    if (! endedByALimit || facts.code.step.empty())
        return;

    // The helper's step is how far it got within its bound, which is shorter than the scan's time
    // limit: it is the scan's step only where both were stuck in the same place. One still loading
    // when its bound ran out, say, names a step that the scan was past. Where the helper could not
    // be looked at, nothing says otherwise.
    if (result.outcome == ScanOutcome::timedOut && helper->limitHit == LimitHit::time && helper->stuckAt
        && ! (result.facts.module.empty() && result.facts.waitingIn.empty()))
    {
        // If the scan's stuck place and the helper's differ in module, function or waitingIn, the
        // helper's step is not the scan's and nothing is added.
        const auto helperWas = factsOfStuckPlace (*helper->stuckAt);

        if (helperWas.module != result.facts.module || helperWas.function != result.facts.function || helperWas.waitingIn != result.facts.waitingIn)
            return;
    }

    // Reached when the places agree, or when one side had no place to compare.
    result.facts.step = facts.code.step;
    addStepToLimitDetail (result, diagnosis::stepPhrase (facts.code));
    result.detail = diagnosis::cleaned (result.detail, diagnosis::maxReasonBytes);
}

bool diagnoseLimit (const ScanRequest& request, const std::string& helperPath, ScanResult& result, const std::atomic<bool>* cancel)
{
    const auto argv = diagnosis::allStepsCommand (request, helperPath);

    if (argv.empty())
        return true;

    // Uses the shorter bound from limitDiagnosisSeconds, without tracing.
    const auto helper = runProcess (argv, diagnosis::helperLimits (request, limitDiagnosisSeconds (request.timeoutSeconds)), cancel);

    if (helper.limitHit == LimitHit::cancelled)
        return false;

    explainLimit (result, readDiagnosisFacts (helper.stdoutText), helper);
    return true;
}

std::string diagnosisHelperBeside (const std::string& scanner)
{
    std::error_code error;
    // Looked for in the scanner's own folder; an empty string means no such file, and the error
    // code keeps a failed check from throwing.
    const auto helper = std::filesystem::path (scanner).parent_path() / "brimvax-diagnose";
    return std::filesystem::is_regular_file (helper, error) ? helper.string() : std::string();
}

} // namespace brimvax
