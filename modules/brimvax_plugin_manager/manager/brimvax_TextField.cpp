namespace brimvax
{

bool TextField::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();

    // juce::TextEditor types any printable key, Ctrl held or not, once its editing keys are
    // looked up: a shortcut is one of these that is no editing key.
    if ((modifiers.isCommandDown() || modifiers.isAltDown()) && key.getTextCharacter() >= ' ' && ! isReadOnly())
        return juce::TextEditorKeyMapper<juce::TextEditor>::invokeKeyFunction (*this, key);

    if (key == juce::KeyPress (juce::KeyPress::downKey) && onDownKey && ! isMultiLine() && onDownKey())
        return true;

    return juce::TextEditor::keyPressed (key);
}

} // namespace brimvax
