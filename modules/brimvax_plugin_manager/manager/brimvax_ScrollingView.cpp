/*
 * Sizes the viewed content, which the view does not own, to the view's width less the scroll bar
 * when heightFor says the content is taller than the view, and to at least the view's height.
 */
namespace brimvax
{

ScrollingView::ScrollingView (juce::Component& content, std::function<int (int)> h)
    : heightFor (std::move (h))
{
    setScrollBarsShown (true, false);
    setViewedComponent (&content, false);
}

void ScrollingView::resized()
{
    if (auto* content = getViewedComponent())
    {
        const auto wanted = heightFor (getWidth());
        const auto width = getWidth() - (wanted > getHeight() ? getScrollBarThickness() : 0);
        content->setSize (juce::jmax (0, width), juce::jmax (heightFor (width), getHeight()));
    }

    juce::Viewport::resized();
}

} // namespace brimvax
