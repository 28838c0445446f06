/*
 * Shows the running scans as lines in a vector whose order is their order on screen. update
 * matches each running file to its line by name, empties and stamps the lines whose file stopped,
 * and gives a new file a place that has been empty for at least emptyForMs, else a new line at the
 * end; resized stacks the lines lineHeight apart.
 */
namespace brimvax
{

void RunningJobs::update (const std::map<std::string, juce::uint32>& running, juce::uint32 now)
{
    // No scan runs: every place is given up, so the next scans start from the top.
    if (running.empty())
    {
        lines.clear();
        return;
    }

    // Lines whose scan ended are emptied where they are.
    for (auto& line : lines)
        if (! line->file.empty() && running.count (line->file) == 0)
        {
            line->file.clear();
            // Stamped so the place waits: ended at 10000, it is free again from 11500.
            line->endedAt = now;
            line->label.setText ({}, juce::dontSendNotification);
            line->skip.setVisible (false);
            line->skip.onClick = nullptr;
        }

    for (const auto& entry : running)
    {
        const auto& file = entry.first;   // a plain name: lambdas below look at it
        auto found = std::find_if (lines.begin(), lines.end(), [&] (const auto& l) { return l->file == file; });

        // The unsigned difference now - endedAt stays right across a wrap of the millisecond
        // counter.
        if (found == lines.end())
        {
            // A new scan: a place empty long enough, else a new line at the end.
            found = std::find_if (lines.begin(), lines.end(), [&] (const auto& l) { return l->file.empty() && now - l->endedAt >= emptyForMs; });

            if (found == lines.end())
            {
                lines.push_back (std::make_unique<Line>());
                addAndMakeVisible (lines.back()->label);
                addChildComponent (lines.back()->skip);
                found = std::prev (lines.end());
            }

            auto& line = **found;
            line.file = file;
            line.skip.setTitle ("Skip " + shortName (file));
            // The file is captured by value, as the map entry does not outlive this call.
            line.skip.onClick = [this, f = file] { if (onSkip) onSkip (f); };
            line.skip.setVisible (true);
        }

        (*found)->label.setText (shortName (file) + " (" + juce::String ((now - entry.second) / 1000) + " s)", juce::dontSendNotification);
    }

    resized();
}

std::vector<std::string> RunningJobs::filesShown() const
{
    std::vector<std::string> files;

    for (const auto& line : lines)
        files.push_back (line->file);

    return files;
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
