#pragma once

// One line per running scan: the bundle, how long it has run, and a Skip button.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brimvax
{

class RunningJobs : public juce::Component
{
public:
    // The files being scanned, each with when it began (Time::getMillisecondCounter).
    void update (const std::map<std::string, juce::uint32>& running);

    // Called with the file whose Skip button was pressed.
    std::function<void (const std::string&)> onSkip;

    int wantedHeight() const { return (int) lines.size() * lineHeight; }

    void resized() override;

    static constexpr int lineHeight = 24;

private:
    struct Line
    {
        std::string file;
        juce::Label label;
        juce::TextButton skip { "Skip" };
    };

    std::vector<std::unique_ptr<Line>> lines;
};

} // namespace brimvax
