#pragma once

// The lines brimvax-plugin-check writes (docs/check.md): framed per plug-in, one line a write, so
// that each line is out before the next plug-in call that may crash or hang; every field bounded
// and escaped to printable ASCII, so that nothing a plug-in names can forge a line or reach a
// terminal.

#include <juce_audio_processors/juce_audio_processors.h>

class CheckOutput
{
public:
    // Lines go to the file descriptor given (the original standard output: the plug-ins' own
    // standard output goes elsewhere).
    explicit CheckOutput (int fileDescriptor) : fd (fileDescriptor) {}

    void beginPlugin (const juce::PluginDescription&);
    void beginCheck (const juce::String& check);
    void step (const juce::String& check, const juce::String& where);
    void endCheck (const juce::String& check, const juce::String& result, double seconds, const juce::String& detail);
    void endPlugin (const juce::String& summary);

    // `text` as one field: at most maxFieldBytes of its UTF-8, a backslash and every byte outside
    // printable ASCII as an escape (\\, \t, \n, \r, \xHH).
    static std::string escaped (const juce::String& text);

    static constexpr size_t maxFieldBytes = 400;

private:
    void writeLine (const std::string&);

    int fd;
};
