// The plug-in manager's figures, in its own process on the X display in $DISPLAY:
//
//     manager_bench CACHE_10000_TYPES SCANNER LIBRARY_2000 SCRATCH_FOLDER BRIMVAX_SCAN LIBRARY_10000
//
// (LIBRARY_10000: the folder that CACHE_10000_TYPES is a scan of, which the component searches)
// prints one JSON object: the time to read the cache alone and to open the component on it until
// its table is drawn (medians of 5), the time a keystroke in the search field takes to filter
// (median and largest of a typed query, over 10,000 types), getEnabledPlugins() over 10,000
// types (median of 5), the message thread's time for Space over all 10,000 rows, and its longest
// stall (a 5 ms timer's lateness) while brimvax-scan, another program, scans a library of 2,000
// bundles into the cache the component shows, and while the component scans that library itself.

#include <brimvax_plugin_manager/brimvax_plugin_manager.h>

#include <X11/Xlib.h>
#undef KeyPress   // an X event type; JUCE's juce::KeyPress is meant below

#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace
{

double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void onMessageThread (std::function<void()> f)
{
    juce::WaitableEvent done;
    juce::MessageManager::callAsync ([&] { f(); done.signal(); });
    done.wait (-1);
}

// A timer that records how late each of its calls comes.
struct LatenessTimer : juce::Timer
{
    static constexpr int interval = 5;
    Clock::time_point last = Clock::now();
    double worst = 0;

    void timerCallback() override
    {
        const auto now = Clock::now();
        worst = std::max (worst, std::chrono::duration<double, std::milli> (now - last).count() - interval);
        last = now;
    }
};

std::unique_ptr<brimvax::PluginManagerComponent> open (const juce::File& cache, const juce::File& scanner, std::vector<std::string> folders = {})
{
    brimvax::PluginManagerComponent::Options o;
    o.cacheFile = cache;
    o.scanner = scanner;
    o.folders = std::move (folders);
    o.jobs = 2;
    auto c = std::make_unique<brimvax::PluginManagerComponent> (o);
    c->setSize (1100, 700);
    return c;
}

// The atoms a window manager would have made: the bench's X server runs none (see the tests).
void makeWindowManagerAtoms()
{
    if (auto* x = XOpenDisplay (nullptr))
    {
        const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                                "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS" };
        Atom atoms[std::size (names)];
        XInternAtoms (x, const_cast<char**> (names), (int) std::size (names), False, atoms);
        XSync (x, False);
        XCloseDisplay (x);
    }
}

} // namespace

int main (int argc, char* argv[])
{
    if (argc != 7)
    {
        std::fprintf (stderr, "usage: manager_bench CACHE SCANNER LIBRARY SCRATCH BRIMVAX_SCAN CACHED_LIBRARY\n");
        return 1;
    }

    makeWindowManagerAtoms();
    const juce::File cache (argv[1]), scanner (argv[2]), scratch (argv[4]);
    const std::string library = argv[3], scanTool = argv[5], cachedLibrary = argv[6];
    const juce::ScopedJuceInitialiser_GUI gui;
    juce::var figures (new juce::DynamicObject());
    auto* out = figures.getDynamicObject();

    std::thread driver ([&]
    {
        std::vector<double> loads, opens;
        size_t types = 0;

        for (int i = 0; i < 5; ++i)
        {
            onMessageThread ([&]
            {
                std::string warning, error;
                auto start = Clock::now();
                const auto read = brimvax::ScanCache::read (cache, warning, error);
                loads.push_back (msSince (start));

                start = Clock::now();
                auto c = open (cache, scanner, { cachedLibrary });
                const auto drawn = c->createComponentSnapshot (c->getLocalBounds());
                opens.push_back (msSince (start));
                types = c->getNumShownPlugins();
            });
        }

        out->setProperty ("types", (int) types);
        out->setProperty ("load ms", median (loads));
        out->setProperty ("open ms", median (opens));

        // Typing a query a key at a time, then deleting it, over every type.
        std::vector<double> keys;
        onMessageThread ([&]
        {
            auto c = open (cache, scanner, { cachedLibrary });
            const juce::String query = "gen 12 fx";

            for (int round = 0; round < 3; ++round)
            {
                for (int n = 1; n <= query.length(); ++n)
                {
                    const auto start = Clock::now();
                    c->setSearchText (query.substring (0, n));
                    keys.push_back (msSince (start));
                }

                for (int n = query.length() - 1; n >= 0; --n)
                {
                    const auto start = Clock::now();
                    c->setSearchText (query.substring (0, n));
                    keys.push_back (msSince (start));
                }
            }
        });
        out->setProperty ("keystroke median ms", median (keys));
        out->setProperty ("keystroke max ms", *std::max_element (keys.begin(), keys.end()));

        // The host's list, and Space over every row (the save runs on the component's worker).
        std::vector<double> lists;
        double space = 0;
        onMessageThread ([&]
        {
            auto c = open (cache, scanner, { cachedLibrary });

            for (int i = 0; i < 5; ++i)
            {
                const auto start = Clock::now();
                const auto list = c->getEnabledPlugins();
                lists.push_back (msSince (start));
            }

            std::vector<size_t> all (c->getNumShownPlugins());
            std::iota (all.begin(), all.end(), size_t { 0 });
            c->selectPlugins (all);
            const auto start = Clock::now();
            c->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
            space = msSince (start);
            c->selectPlugins (all);
            c->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));   // every one enabled again
        });
        out->setProperty ("enabled list ms", median (lists));
        out->setProperty ("space over all ms", space);

        // Another program scans into the cache the component shows.
        {
            std::unique_ptr<brimvax::PluginManagerComponent> c;
            LatenessTimer timer;
            const auto otherCache = scratch.getChildFile ("other-scan.xml");
            onMessageThread ([&]
            {
                c = open (otherCache, scanner, { library });
                timer.startTimer (LatenessTimer::interval);
                timer.worst = 0;
                timer.last = Clock::now();
            });

            juce::ChildProcess other;
            other.start (juce::StringArray { juce::String (scanTool), "--cache", otherCache.getFullPathName(), "--scanner",
                                             scanner.getFullPathName(), "--jobs", "2", juce::String (library) }, 0);
            other.waitForProcessToFinish (600000);
            std::this_thread::sleep_for (std::chrono::milliseconds (2500));   // the last read, after it ended

            onMessageThread ([&]
            {
                timer.stopTimer();
                out->setProperty ("other scan types", (int) c->getNumShownPlugins());
                out->setProperty ("longest stall other ms", timer.worst);
                c = nullptr;
            });
        }

        // A first scan of the generated library from the component, the message thread watched.
        std::unique_ptr<brimvax::PluginManagerComponent> c;
        LatenessTimer timer;
        const auto scanCache = scratch.getChildFile ("stall-scan.xml");
        onMessageThread ([&]
        {
            c = open (scanCache, scanner, { library });
            timer.startTimer (LatenessTimer::interval);
            timer.worst = 0;
            timer.last = Clock::now();
            c->scanNewOrChanged();
        });

        const auto start = Clock::now();
        bool scanning = true;
        while (scanning && msSince (start) < 600000)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            onMessageThread ([&] { scanning = c->isScanning(); });
        }

        onMessageThread ([&]
        {
            timer.stopTimer();
            out->setProperty ("stall scan types", (int) c->getNumShownPlugins());
            out->setProperty ("stall scan seconds", msSince (start) / 1000);
            out->setProperty ("longest stall ms", timer.worst);
            c = nullptr;
        });

        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    driver.join();
    std::printf ("%s\n", juce::JSON::toString (figures, true).toRawUTF8());
    return 0;
}
