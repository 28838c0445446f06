#pragma once

// The progress line on a terminal: one line, redrawn in place, cut to the terminal's width.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvax::cli
{

struct ProgressState
{
    std::string format;   // the format being scanned: a run scans its formats one after the other
    size_t done = 0, total = 0, typesFound = 0, failures = 0;
    std::vector<std::string> running;   // bundle names being scanned
    double elapsedSeconds = 0;
};

// The line for a state, at most `width` characters (code points) wide, without control sequences:
// "[LV2 3/10] 12 types, 1 failures | scanning a.lv2, b.lv2 | 0:04, about 0:09 left".
std::string progressLine (const ProgressState&, size_t width);

// Minutes and seconds, as "m:ss".
std::string minutesAndSeconds (double seconds);

class ProgressView
{
public:
    // Draws on standard error only when it is a terminal; otherwise does nothing.
    ProgressView (const std::string& format, size_t total);
    ~ProgressView();

    void started (const std::string& item);
    void finished (const std::string& item, size_t typesFound, bool failed);

    // Stops drawing and clears the line.
    void close();

private:
    void draw();

    const bool enabled;
    const std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    ProgressState state;
    unsigned version = 0;   // counts changes, so that the drawer knows when to redraw
    bool closing = false;
    std::thread drawer;
};

} // namespace brimvax::cli
