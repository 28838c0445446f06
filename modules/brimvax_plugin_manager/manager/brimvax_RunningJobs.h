#pragma once

// One line per running scan: the bundle, how long it has run, and a Skip button. A line keeps
// its place while its scan runs, so that the Skip under the pointer stays that bundle's: a line
// whose scan ended leaves its place empty for a moment before a new scan takes it, and a new
// scan with no such place goes at the end. The places are given up when no scan runs.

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
    // The files being scanned, each with when it began, and the time now (both
    // Time::getMillisecondCounter).
    void update (const std::map<std::string, juce::uint32>& running, juce::uint32 now);

    // Called with the file whose Skip button was pressed.
    std::function<void (const std::string&)> onSkip;

    // Room for `places` lines from the start (the scans that run at once), so that the lines do
    // not move when one is added.
    void reservePlaces (int places) { reserved = places; }

    int wantedHeight() const { return std::max ((int) lines.size(), reserved) * lineHeight; }

    // The file on each line, top to bottom; empty for a place left empty.
    std::vector<std::string> filesShown() const;

    void resized() override;

    static constexpr int lineHeight = 24;

    // How long the place of a scan that ended stays empty before another takes it.
    static constexpr juce::uint32 emptyForMs = 1500;

private:
    struct Line
    {
        std::string file;          // empty: no scan here now
        juce::uint32 endedAt = 0;  // when its last scan ended
        juce::Label label;
        juce::TextButton skip { "Skip" };
    };

    std::vector<std::unique_ptr<Line>> lines;
    int reserved = 0;
};

} // namespace brimvax
