#pragma once

// A text field that leaves the window's shortcuts to the window: a key with Ctrl (Cmd on macOS)
// or Alt that is not one of the field's own editing keys (select all, copy, paste, undo, ...)
// is not typed into it but passed on to the components that hold it, so that Ctrl+1 switches
// tabs from the search field as from anywhere else.

#include <juce_gui_basics/juce_gui_basics.h>

namespace brimvax
{

class TextField : public juce::TextEditor
{
public:
    // Down without modifiers, given to this when set (a one-line field has no line below):
    // true when it was taken.
    std::function<bool()> onDownKey;

    bool keyPressed (const juce::KeyPress&) override;
};

} // namespace brimvax
