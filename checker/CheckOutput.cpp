/*
 * Writes the checker's report as tab-separated lines, each starting with a keyword: beginPlugin
 * and endPlugin frame one plug-in between marker lines, and beginCheck, step and endCheck lines
 * come between them. Every text field goes through escaped, and writeLine sends each line
 * unbuffered with its own write calls.
 */
#include "CheckOutput.h"

#include <cerrno>
#include <unistd.h>

std::string CheckOutput::escaped (const juce::String& text)
{
    const std::string bytes (text.toRawUTF8());
    // The cut is in bytes, so it can split a multi-byte UTF-8 character; the leftover bytes are
    // 0x80 or above and come out as \xHH escapes, so a field stays ASCII, as "é" (0xc3 0xa9)
    // becomes \xc3\xa9.
    const auto kept = std::min (bytes.size(), maxFieldBytes);
    std::string result;
    result.reserve (kept + 8);

    for (size_t i = 0; i < kept; ++i)
    {
        const auto byte = (unsigned char) bytes[i];

        if (byte == '\\')      result += "\\\\";
        else if (byte == '\t') result += "\\t";
        else if (byte == '\n') result += "\\n";
        else if (byte == '\r') result += "\\r";
        else if (byte < 0x20 || byte >= 0x7f)
        {
            static const char* const digits = "0123456789abcdef";
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 15];
        }
        else
            result += (char) byte;
    }

    // The three dots mark a cut field; since one byte can take four characters once escaped, a
    // field is at most 1600 characters plus the three dots.
    if (kept < bytes.size())
        result += "...";

    return result;
}

void CheckOutput::writeLine (const std::string& line)
{
    const auto text = line + "\n";

    for (size_t written = 0; written < text.size();)
    {
        // A partial write goes on from where it stopped, and a write cut short by a signal is
        // retried.
        const auto n = ::write (fd, text.data() + written, text.size() - written);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return;   // nobody reads any more: the checks go on, as they would unread

        written += (size_t) n;
    }
}

void CheckOutput::beginPlugin (const juce::PluginDescription& description)
{
    writeLine ("---BRIMVAX_CHECK_START---");
    // uniqueId is a number and goes in decimal without escaping.
    writeLine ("plugin\t" + escaped (description.pluginFormatName) + "\t" + std::to_string (description.uniqueId) + "\t"
               + escaped (description.fileOrIdentifier) + "\t" + escaped (description.name));
}

void CheckOutput::beginCheck (const juce::String& check)
{
    writeLine ("begin\t" + escaped (check));
}

void CheckOutput::step (const juce::String& check, const juce::String& where)
{
    writeLine ("step\t" + escaped (check) + "\t" + escaped (where));
}

void CheckOutput::endCheck (const juce::String& check, const juce::String& result, double seconds, const juce::String& detail)
{
    // The seconds field has six decimals.
    writeLine ("end\t" + escaped (check) + "\t" + escaped (result) + "\t" + juce::String (seconds, 6).toStdString()
               + "\t" + escaped (detail));
}

void CheckOutput::endPlugin (const juce::String& summary)
{
    writeLine ("summary\t" + escaped (summary));
    writeLine ("---BRIMVAX_CHECK_END---");
}
