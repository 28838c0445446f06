#pragma once

// Plug-in bundles on disk for the tests: a temporary folder that removes itself, copies of the
// fixture bundles under any name, module-information files and modification times.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox (const Sandbox&) = delete;
    Sandbox& operator= (const Sandbox&) = delete;

    const fs::path& path() const { return root; }
    fs::path operator/ (const fs::path& child) const { return root / child; }

private:
    fs::path root;
};

// The folder of a VST3 bundle's Contents that holds this machine's binary (x86_64-linux, ...).
std::string machineFolder();

// The folder that holds the built fixture bundles.
fs::path fixtureBundle (const std::string& fixtureName);

// Copies a fixture bundle to `bundle` (a path ending in .vst3 in any case), renaming its binary
// after the new bundle, and returns `bundle`.
fs::path copyFixture (const std::string& fixtureName, const fs::path& bundle);

// A fixture bundle written into `bundle` as an installer writes it: folder by folder, and each
// file in four parts, with a pause after each step (shorter than the manager's settling time).
void installFileByFile (const std::string& fixtureName, const fs::path& bundle, int pauseMs = 300);

// A scanner (a shell script in `folder`) that adds each of its command lines to `log`, then
// runs `scanner` in its place: a count of the scans a program ran.
fs::path countingScanner (const fs::path& folder, const fs::path& log, const std::string& scanner);

// The lines of `file` (none when it is not there) that hold `text`.
size_t linesHolding (const fs::path& file, const std::string& text);

// A bundle with a Contents folder and nothing in it.
fs::path makeEmptyBundle (const fs::path& bundle);

void writeFile (const fs::path& file, const std::string& content);

void setModificationTime (const fs::path& path, std::int64_t millisecondsSince1970);

// A path's modification time at full resolution, and that time put back.
timespec modificationOf (const fs::path& path);
void setModification (const fs::path& path, timespec);

// A module-information file in the form that the VST3 SDK's parser accepts.
struct InfoClass
{
    std::string cid, category = "Audio Module Class", name, vendor, version = "1.0.0";
    std::vector<std::string> subCategories;
};

std::string moduleInfoJson (const std::string& factoryVendor, const std::vector<InfoClass>&);
