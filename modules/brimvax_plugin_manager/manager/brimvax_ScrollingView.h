#pragma once

// A view of a component that may need more height than there is: the component as wide as the
// view and as tall as it asks (at least the view's height), scrolled up and down when it is
// taller. The Settings page at the smallest window size and the lines of the running scans use it.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace brimvax
{

class ScrollingView : public juce::Viewport
{
public:
    // `heightFor` gives the height the content needs at a width.
    ScrollingView (juce::Component& content, std::function<int (int width)> heightFor);

    // The content laid out again, as after a change of what it needs.
    void resized() override;

private:
    std::function<int (int)> heightFor;
};

} // namespace brimvax
