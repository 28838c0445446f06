#pragma once

// brimvax-scan run as a process over a folder of plug-in bundles, for the host-side tests.

#include "Bundles.h"
#include "Json5.h"
#include "ScannerRun.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

extern const std::string tool;   // brimvax-scan

struct Library
{
    Sandbox sandbox;
    fs::path folder = sandbox / "plugins";
    fs::path cache = sandbox / "cache/scan.xml";

    // Adds a copy of a fixture under a name of its own.
    fs::path add (const std::string& fixture, const std::string& name = {});

    // brimvax-scan --json --cache CACHE --scanner SCANNER EXTRA... FOLDER
    ScannerOutcome scan (std::vector<std::string> extra = {}, const RunOptions& = {}) const;
};

// The JSON the tool printed, read strictly: anything that is not valid JSON in valid UTF-8 throws.
JsonValue resultOf (const ScannerOutcome&);

// Outcome by bundle file name, from the failures list.
std::map<std::string, std::string> failureOutcomes (const JsonValue& result);

// "BUNDLE.vst3: NAME" for each plug-in listed.
std::multiset<std::string> pluginNames (const JsonValue& result);

std::string readFile (const fs::path& file);

// Why this process may not trace a child of its own with ptrace; empty when it may. Then
// brimvax-scan, run here by the same user, may not look at a scanner that hangs either.
std::string ptraceRefusal();

// The reason brimvax-scan gives for the fixture Hang, copied as NAME.vst3, with a time limit of
// `seconds`: where it waits, or, where ptrace is refused, without that.
std::string hangReason (const std::string& name, int seconds);

// The tool started in the background, its standard error into a file of the sandbox.
class Running
{
public:
    Running (const Library&, std::vector<std::string> extra);

    // The tool with these arguments, standard error into `errFile`.
    Running (std::vector<std::string> args, const fs::path& errFile);
    ~Running();

    // The exit status after `signalNumber`; nothing when a signal ended it, or when it had not
    // ended within `bound` (it is killed then).
    std::optional<int> stop (int signalNumber, std::chrono::seconds bound = std::chrono::seconds (120));

    pid_t pid() const { return child; }

private:
    pid_t child = -1;
};

// The children of a process, from each of its threads.
std::vector<pid_t> childrenOf (pid_t);

// A child of `parent` whose command line holds `commandLineText`, if one runs now.
std::optional<pid_t> childRunning (pid_t parent, const std::string& commandLineText);

// The tool run on a pseudo-terminal of `columns` columns: everything it drew, and its exit status.
struct TerminalRun
{
    std::string screen;
    int status = -1;
};

TerminalRun runOnTerminal (const std::vector<std::string>& args, unsigned short columns = 80,
                           const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {});

// Waits for a condition, looking every 10 ms, for at most a minute: a bound only for what never
// happens, that a loaded machine is well within.
template <typename Condition>
bool eventually (Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}
