#pragma once

// JUCE handles X events when the X connection's socket is readable. Some of its own calls on the
// message thread read from that socket too (the wait for a finished shared-memory paint, round
// trips), and what they read beyond their answer stays in Xlib's queue, unhandled until the next
// event arrives: a key pressed just as the window repaints does nothing until, say, the mouse
// moves. This looks at that queue at each of the window's frames (the ticks JUCE makes for it
// at the display's refresh rate anyway, so the program is woken no more often than it is) and,
// when events wait in it, sends the window a message of no meaning, whose arrival makes JUCE
// read and handle them all in order.

#include <juce_gui_basics/juce_gui_basics.h>

class WaitingXEvents
{
public:
    explicit WaitingXEvents (juce::Component& window);

private:
    void look();

    juce::Component& window;
    juce::VBlankAttachment frames;
};
