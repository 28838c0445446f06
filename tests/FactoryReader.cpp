/*
 * Loads a bundle's module and walks its factory's classes, turning each class's info into text
 * fields. The class id becomes upper-case hex, and the UTF-16 strings from IPluginFactory3 are
 * converted to UTF-8. The richer factory interface is preferred.
 */
#include "FactoryReader.h"

#include "ModuleWalk.h"
#include "Utf8.h"

#include <cstdio>

using namespace Steinberg;

namespace
{

std::string utf8Of (const char16* text)
{
    std::string out;

    for (; *text != 0; ++text)
    {
        unsigned long cp = *text;

        // A high surrogate followed by a low one is merged into a single code point. For example,
        // D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
        if (cp >= 0xd800 && cp < 0xdc00 && text[1] >= 0xdc00 && text[1] < 0xe000)
            cp = 0x10000 + ((cp - 0xd800) << 10) + (unsigned long) (*++text - 0xdc00);

        appendUtf8 (out, cp);
    }

    return out;
}

} // namespace

std::optional<FactoryFacts> readFactory (const std::filesystem::path& bundle)
{
    FactoryFacts facts;

    const auto result = walkModule (bundle.string(), [&] (IPluginFactory& factory, const WalkedClass& walked)
    {
        // The factory vendor is read once, on the first class.
        if (walked.index == 0)
        {
            PFactoryInfo factoryInfo {};
            factory.getFactoryInfo (&factoryInfo);
            facts.vendor = factoryInfo.vendor;
        }

        ClassFacts c;
        char digits[33] {};
        // Each snprintf writes two digits and a terminator into its slot. The next byte's digits
        // overwrite that terminator, leaving 32 digits.
        for (int b = 0; b < 16; ++b)
            std::snprintf (digits + 2 * b, 3, "%02X", (unsigned char) walked.info.cid[b]);
        c.cid = digits;
        c.category = walked.info.category;
        c.name = walked.info.name;
        c.numInputs = walked.numInputs;
        c.numOutputs = walked.numOutputs;

        const FUnknownPtr<IPluginFactory2> factory2 (&factory);
        const FUnknownPtr<IPluginFactory3> factory3 (&factory);

        // Unicode class info comes first, then PClassInfo2. If neither call succeeds, the three
        // fields stay empty.
        if (PClassInfoW w {}; factory3 && factory3->getClassInfoUnicode (walked.index, &w) == kResultOk)
        {
            c.subCategories = w.subCategories;
            c.vendor = utf8Of (w.vendor);
            c.version = utf8Of (w.version);
        }
        else if (PClassInfo2 two {}; factory2 && factory2->getClassInfo2 (walked.index, &two) == kResultOk)
        {
            c.subCategories = two.subCategories;
            c.vendor = two.vendor;
            c.version = two.version;
        }

        facts.classes.push_back (c);
    });

    // Any walk that does not end in done discards every class already gathered.
    if (result != WalkResult::done)
        return std::nullopt;

    return facts;
}
