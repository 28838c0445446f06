#pragma once

// The plug-in manager's tests run with a real message loop on a real display: main starts an X
// server (Xvfb) of its own, runs JUCE's message loop on the main thread, and the tests on a
// thread of their own, which reach the components through the functions below.

#include <brimvax_plugin_manager/brimvax_plugin_manager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The display the tests' X server listens on, e.g. ":3".
const std::string& testDisplay();

// Whether a window manager runs on the test display now.
bool windowManagerRuns();

// Runs `f` on the message thread and waits for it (at most a minute: a test fails, not hangs).
void onMessageThread (std::function<void()> f);

template <typename F>
auto onMessage (F&& f) -> decltype (f())
{
    if constexpr (std::is_void_v<decltype (f())>)
    {
        onMessageThread (std::forward<F> (f));
    }
    else
    {
        decltype (f()) value {};
        onMessageThread ([&] { value = f(); });
        return value;
    }
}

// Waits until `condition`, evaluated on the message thread, holds; false after `seconds`.
bool eventuallyOnMessageThread (std::function<bool()> condition, double seconds = 20);

// The component as it is drawn, saved as build/screenshots/NAME.png (from the build tree).
void saveScreenshot (juce::Component&, const std::string& name);

// The whole screen of the test display as build/screenshots/NAME.png, by the X tools; false
// with the reason in `error` when they fail.
bool saveScreenOfDisplay (const std::string& name, std::string& error);

// Where screenshots go: build/screenshots, or $BRIMVAX_SCREENSHOT_DIR when it is set.
std::string screenshotFolder();

// The control with this accessible title, as a screen reader finds it.
template <typename Control>
Control* controlTitled (juce::Component& root, const juce::String& title)
{
    if (root.getTitle() == title)
        if (auto* c = dynamic_cast<Control*> (&root))
            return c;

    for (auto* child : root.getChildren())
        if (auto* found = controlTitled<Control> (*child, title))
            return found;

    return nullptr;
}

// Folders of LV2 and LADSPA plug-ins made below `under`: lv2/ with the corpus's amp-swh.lv2 and
// the LV2 fixtures named, ladspa/ with the corpus's amp.so and the LADSPA fixtures named (files
// of build/fixtures/lv2 and build/fixtures/ladspa).
struct FormatFolders
{
    std::filesystem::path lv2, ladspa;
};

FormatFolders makeFormatFolders (const std::filesystem::path& under, const std::vector<std::string>& lv2Fixtures,
                                 const std::vector<std::string>& ladspaFixtures);
