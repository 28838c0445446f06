// Only this file sees JUCE's X declarations: Xlib's macros (Status, None, Bool) stay out of the rest.
#if defined (__linux__)
 #define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif

#include "WaitingXEvents.h"

WaitingXEvents::WaitingXEvents (juce::Component& w) : window (w)
{
   #if JUCE_LINUX
    frames = juce::VBlankAttachment (&w, [this] { look(); });
   #endif
}

void WaitingXEvents::look()
{
   #if JUCE_LINUX
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = system != nullptr ? system->getDisplay() : nullptr;
    auto* peer = window.getPeer();

    if (display == nullptr || peer == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;

    // QueuedAlready only counts: it neither reads nor flushes.
    if (x->xEventsQueued (display, QueuedAlready) == 0)
        return;

    static const auto wake = juce::XWindowSystemUtilities::Atoms::getCreating (display, "BRIMVAX_WAKE");
    XEvent message {};
    message.xclient.type = ClientMessage;
    message.xclient.window = (::Window) peer->getNativeHandle();
    message.xclient.message_type = wake;   // a type JUCE does not know, so it ignores the message
    message.xclient.format = 32;
    x->xSendEvent (display, message.xclient.window, False, NoEventMask, &message);
    x->xFlush (display);
   #endif
}
