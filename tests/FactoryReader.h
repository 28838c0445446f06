#pragma once

// Loads a VST3 bundle's module into the test process and reads what its factory says about each
// class, as raw facts: the test derives the expected descriptions from them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ClassFacts
{
    std::string cid;            // 32 hexadecimal digits, upper case
    std::string category;       // of PClassInfo
    std::string name;           // of PClassInfo, UTF-8
    // From PClassInfoW where the factory offers it, else PClassInfo2, else empty.
    std::string subCategories, vendor, version;
    int numInputs = 0, numOutputs = 0;   // default-active audio bus channels, audio modules only
};

struct FactoryFacts
{
    std::string vendor;
    std::vector<ClassFacts> classes;
};

// Nothing when the module or its factory cannot be had.
std::optional<FactoryFacts> readFactory (const std::filesystem::path& bundle);
