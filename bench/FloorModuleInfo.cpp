// The least work a module-information scan needs: reads a bundle's moduleinfo.json and parses it
// with the VST3 SDK's parser. Writes nothing.
//
//   floor_moduleinfo BUNDLE.vst3

#include "public.sdk/source/vst/moduleinfo/moduleinfoparser.h"

#include <fstream>
#include <iterator>
#include <string>

int main (int argc, char* argv[])
{
    if (argc != 2)
        return 2;

    std::ifstream file (std::string (argv[1]) + "/Contents/Resources/moduleinfo.json", std::ios::binary);
    const std::string text { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };
    const auto parsed = Steinberg::ModuleInfoLib::parseJson (text, nullptr);
    return parsed && ! parsed->classes.empty() ? 0 : 3;
}
