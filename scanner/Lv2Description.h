#pragma once

// The description of one LV2 plug-in that lilv has read, made as JUCE's LV2 format makes it (its
// getDescription, field for field), because hosts instantiate the plug-in through that format by
// the URI and identifier given here. Two differences: the texts are read as UTF-8, which Turtle
// always is and JUCE takes a byte a character; and the file time is that of `bundle`, the folder
// as it was given, which JUCE looks for under its byte-a-character spelling.

#include <juce_audio_processors/juce_audio_processors.h>

#include <lilv/lilv.h>

juce::PluginDescription describeLv2Plugin (LilvWorld* world, const LilvPlugin* plugin, const juce::File& bundle);
