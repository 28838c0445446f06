namespace brimvax
{

void RunningJobs::update (const std::map<std::string, juce::uint32>& running)
{
    const auto now = juce::Time::getMillisecondCounter();
    size_t i = 0;

    for (const auto& [file, began] : running)
    {
        if (i == lines.size())
        {
            lines.push_back (std::make_unique<Line>());
            addAndMakeVisible (lines.back()->label);
            addAndMakeVisible (lines.back()->skip);
        }

        auto& line = *lines[i++];
        const auto name = shortName (file);
        line.label.setText (name + " (" + juce::String ((now - began) / 1000) + " s)", juce::dontSendNotification);

        if (line.file != file)
        {
            line.file = file;
            line.skip.setTitle ("Skip " + name);
            line.skip.onClick = [this, f = file] { if (onSkip) onSkip (f); };
        }
    }

    lines.resize (i);
    resized();
}

void RunningJobs::resized()
{
    int y = 0;

    for (auto& line : lines)
    {
        line->skip.setBounds (getWidth() - 64, y + 1, 60, lineHeight - 2);
        line->label.setBounds (0, y, getWidth() - 70, lineHeight);
        y += lineHeight;
    }
}

} // namespace brimvax
