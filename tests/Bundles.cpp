/*
 * Builds the bundles and files the cache tests scan, inside Sandbox folders that mkdtemp creates
 * and the destructor removes with all their contents. copyFixture finds a built fixture through
 * fixtureBundle and machineFolder and copies only its binary, renamed after the target bundle.
 * installFileByFile copies into a staging Sandbox, then replays that tree slowly into the real
 * target. moduleInfoJson builds module-information text with every caller string escaped by
 * jsonString, and the time helpers read and write modification times through stat and utimensat.
 */
#include "Bundles.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

Sandbox::Sandbox()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = (fs::temp_directory_path() / "brimvax-test-XXXXXX").string();

    if (mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("mkdtemp failed");

    root = pattern;
}

Sandbox::~Sandbox()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all (root, ignored);
}

std::string machineFolder()
{
    utsname u {};
    uname (&u);
    return std::string (u.machine) + "-linux";
}

fs::path fixtureBundle (const std::string& fixtureName)
{
    return fs::path (FIXTURE_DIR) / (fixtureName + ".vst3");
}

fs::path copyFixture (const std::string& fixtureName, const fs::path& bundle)
{
    const auto binaries = bundle / "Contents" / machineFolder();
    fs::create_directories (binaries);
    // The binary takes the new bundle's stem: TapeEcho copied to Echo.vst3 gives
    // Contents/<machine>/Echo.so. copy_file throws if that file already exists.
    fs::copy_file (fixtureBundle (fixtureName) / "Contents" / machineFolder() / (fixtureName + ".so"),
                   binaries / (bundle.stem().string() + ".so"));
    return bundle;
}

void installFileByFile (const std::string& fixtureName, const fs::path& bundle, int pauseMs)
{
    Sandbox staging;
    const auto built = copyFixture (fixtureName, staging / bundle.filename());
    const auto pause = [&] { std::this_thread::sleep_for (std::chrono::milliseconds (pauseMs)); };

    // The iterator yields each folder before its contents, so folders exist at the target before
    // their files are written.
    for (const auto& entry : fs::recursive_directory_iterator (built))
    {
        const auto target = bundle / fs::relative (entry.path(), built);

        if (entry.is_directory())
        {
            fs::create_directories (target);
            pause();
            continue;
        }

        std::ifstream in (entry.path(), std::ios::binary);
        const std::string content { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
        // A quarter plus one gives at most four parts: 10 bytes go as 3, 3, 3 and 1. An empty file
        // gets no part and is not created.
        const auto part = content.size() / 4 + 1;

        for (size_t at = 0; at < content.size(); at += part)
        {
            // Each part reopens the target for appending, and the temporary stream closes before
            // the pause, so a watcher sees a growing file.
            std::ofstream (target, std::ios::binary | std::ios::app).write (content.data() + at, (std::streamsize) std::min (part, content.size() - at));
            pause();
        }
    }
}

fs::path countingScanner (const fs::path& folder, const fs::path& log, const std::string& scanner)
{
    const auto script = folder / "counting-scanner";
    // The script logs its arguments as one line, then execs the real scanner with them, so its
    // status and output pass through unchanged.
    writeFile (script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec '" + scanner + "' \"$@\"\n");
    fs::permissions (script, fs::perms::owner_all);
    return script;
}

size_t linesHolding (const fs::path& file, const std::string& text)
{
    std::ifstream in (file);
    size_t n = 0;

    for (std::string line; std::getline (in, line);)
        n += line.find (text) != std::string::npos ? 1 : 0;

    return n;
}

fs::path makeEmptyBundle (const fs::path& bundle)
{
    fs::create_directories (bundle / "Contents");
    return bundle;
}

void writeFile (const fs::path& file, const std::string& content)
{
    fs::create_directories (file.parent_path());
    std::ofstream (file, std::ios::binary) << content;
}

void setModificationTime (const fs::path& path, std::int64_t ms)
{
    // Sets access and modification times alike: 1234 ms gives 1 second and 234000000 nanoseconds.
    const timespec times[2] { { ms / 1000, (ms % 1000) * 1000000 }, { ms / 1000, (ms % 1000) * 1000000 } };

    if (utimensat (AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error ("utimensat failed on " + path.string());
}

static std::string jsonString (const std::string& s)
{
    std::string out = "\"";

    for (const auto c : s)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if ((unsigned char) c < 0x20)
        {
            char escape[8];
            std::snprintf (escape, sizeof (escape), "\\u%04x", (unsigned) c);
            out += escape;
        }
        else
        {
            out += c;
        }
    }

    return out + "\"";
}

std::string moduleInfoJson (const std::string& factoryVendor, const std::vector<InfoClass>& classes)
{
    std::string json = "{\n  \"Name\": \"Fixture\",\n  \"Version\": \"1.0.0\",\n"
                       "  \"Factory Info\": {\n    \"Vendor\": " + jsonString (factoryVendor) + ",\n"
                       "    \"URL\": \"\",\n    \"E-Mail\": \"\",\n"
                       "    \"Flags\": {\n      \"Unicode\": true,\n      \"Classes Discardable\": false,\n"
                       "      \"Component Non Discardable\": false,\n    },\n  },\n"
                       "  \"Compatibility\": [],\n  \"Classes\": [\n";

    for (const auto& c : classes)
    {
        json += "    {\n      \"CID\": " + jsonString (c.cid) + ",\n"
                "      \"Category\": " + jsonString (c.category) + ",\n"
                "      \"Name\": " + jsonString (c.name) + ",\n"
                "      \"Vendor\": " + jsonString (c.vendor) + ",\n"
                "      \"Version\": " + jsonString (c.version) + ",\n"
                "      \"SDKVersion\": \"VST 3.7.9\",\n"
                "      \"Sub Categories\": [";

        for (size_t i = 0; i < c.subCategories.size(); ++i)
            json += (i > 0 ? ", " : "") + jsonString (c.subCategories[i]);

        json += "],\n      \"Class Flags\": 0,\n      \"Cardinality\": 2147483647,\n    },\n";
    }

    return json + "  ],\n}\n";
}

timespec modificationOf (const fs::path& path)
{
    struct stat s {};
    stat (path.c_str(), &s);
    return s.st_mtim;
}

void setModification (const fs::path& path, timespec t)
{
    // UTIME_OMIT leaves the access time as it is, so only the modification time changes.
    const timespec times[2] { { 0, UTIME_OMIT }, t };

    if (utimensat (AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error ("cannot set the modification time of " + path.string());
}
