/*
 * Draws one progress line on standard error from a drawer thread, while the scanning threads
 * report through started and finished. Those calls change the shared ProgressState under the
 * mutex, bump version and notify; the drawer builds the line from a snapshot under the same lock
 * and writes it outside it. close sets closing, wakes the drawer and joins it, and the drawer
 * clears the line as it leaves; the destructor calls close, so the thread never outlives the
 * object.
 */
#include "Progress.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <algorithm>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace brimvax::cli
{

namespace
{

std::string baseName (const std::string& path)
{
    // Keeps what follows the last '/': "/x/a.lv2" gives "a.lv2", and a trailing slash gives an
    // empty name.
    const auto slash = path.find_last_of ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// The first `width` code points of UTF-8 text.
std::string cut (const std::string& text, size_t width)
{
    size_t points = 0;

    // Counts every byte that is not a continuation byte (10xxxxxx) as the start of a code point,
    // and cuts before the one past `width`: "aéb" with width 2 gives "aé".
    for (size_t i = 0; i < text.size(); ++i)
        if (((unsigned char) text[i] & 0xC0) != 0x80 && points++ == width)
            return text.substr (0, i);

    return text;
}

size_t terminalWidth()
{
    winsize size {};

    // Falls back to 80 columns when standard error is no terminal or reports zero width.
    if (ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;

    return 80;
}

} // namespace

std::string minutesAndSeconds (double seconds)
{
    // Negative times read 0; fractions are dropped, so 125.7 gives "2:05".
    const auto s = (long) std::max (0.0, seconds);
    char text[32];
    std::snprintf (text, sizeof (text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string progressLine (const ProgressState& s, size_t width)
{
    std::string names;

    for (const auto& r : s.running)
        names += (names.empty() ? "" : ", ") + visibleText (baseName (r));

    // The mean time per finished item times the items left: 4 s for 3 of 10 gives 4 / 3 × 7 ≈ 9.3,
    // "0:09"; with nothing done there is no estimate, avoiding a division by zero.
    const auto left = s.done > 0 ? s.elapsedSeconds / (double) s.done * (double) (s.total - s.done) : 0.0;
    const auto line = "[" + (s.format.empty() ? "" : visibleText (s.format) + " ") + std::to_string (s.done) + "/" + std::to_string (s.total) + "] "
                      + std::to_string (s.typesFound) + " types, " + std::to_string (s.failures) + " failures"
                      + (names.empty() ? "" : " | scanning " + names) + " | " + minutesAndSeconds (s.elapsedSeconds)
                      + (s.done > 0 ? ", about " + minutesAndSeconds (left) + " left" : "");
    return cut (line, width);
}

ProgressView::ProgressView (const std::string& format, size_t total)
    : enabled (isatty (STDERR_FILENO) != 0)
{
    state.format = format;
    state.total = total;

    if (enabled)
        drawer = std::thread ([this] { draw(); });
}

// Joining here matters: destroying a joinable std::thread terminates the program.
ProgressView::~ProgressView()
{
    close();
}

void ProgressView::started (const std::string& item)
{
    const std::lock_guard lock (mutex);
    state.running.push_back (item);
    ++version;
    changed.notify_all();
}

void ProgressView::finished (const std::string& item, size_t typesFound, bool failed)
{
    const std::lock_guard lock (mutex);

    // Only the first entry with that name is removed; a name not found still counts as done.
    if (const auto r = std::find (state.running.begin(), state.running.end(), item); r != state.running.end())
        state.running.erase (r);

    ++state.done;
    state.typesFound += typesFound;
    state.failures += failed ? 1 : 0;
    ++version;
    changed.notify_all();
}

void ProgressView::close()
{
    {
        const std::lock_guard lock (mutex);
        // close may run twice: the second time the drawer is no longer joinable and is not joined.
        closing = true;
        changed.notify_all();
    }

    if (drawer.joinable())
        drawer.join();
}

void ProgressView::draw()
{
    const auto write = [] (const std::string& text)
    {
        std::fwrite (text.data(), 1, text.size(), stderr);
        std::fflush (stderr);
    };

    for (;;)
    {
        std::string text;
        unsigned drawn = 0;

        {
            std::unique_lock lock (mutex);

            if (closing)
                break;

            // The version drawn now, against which the second wait below detects later changes.
            drawn = version;
            state.elapsedSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - startedAt).count();
            // One column short of the width: a line that fills the last column would wrap on some terminals.
            text = "\r\x1b[K" + progressLine (state, std::max<size_t> (terminalWidth(), 2) - 1);
        }

        // Written outside the lock: a slow terminal must not hold up the scans that report to it.
        write (text);

        // Redrawn when something changed, at most every 50 ms, and every half second for the clock.
        std::unique_lock lock (mutex);
        // Ends early only for closing, which keeps redraws at least 50 ms apart.
        changed.wait_for (lock, std::chrono::milliseconds (50), [this] { return closing; });
        // Then up to 450 ms more, or until something changed since this draw.
        changed.wait_for (lock, std::chrono::milliseconds (450), [this, drawn] { return closing || version != drawn; });
    }

    // Reached after the break, with the lock released as its block ends.
    write ("\r\x1b[K");
}

} // namespace brimvax::cli
