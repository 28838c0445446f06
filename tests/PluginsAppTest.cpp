// brimvax-plugins as a person uses it: the program in a window on the test display, driven by
// keys with xdotool, its screen saved as pictures.

#include "LibraryRun.h"
#include "ManagerHarness.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <sstream>

#include <unistd.h>

using brimvax::ManagerSettings;
using brimvax::SettingsFile;

namespace
{

// A shell command's standard output (at most a few KiB), bounded by `timeout`.
std::string commandOutput (const std::string& command, int seconds = 20)
{
    const auto line = "DISPLAY=" + testDisplay() + " timeout " + std::to_string (seconds) + " " + command;
    std::string out;

    if (auto* p = popen (line.c_str(), "r"))
    {
        char buffer[4096];
        size_t n = 0;
        while (out.size() < 65536 && (n = fread (buffer, 1, sizeof buffer, p)) > 0)
            out.append (buffer, n);
        pclose (p);
    }

    return out;
}

bool xdotool (const std::string& args, int seconds = 20)
{
    return std::system (("DISPLAY=" + testDisplay() + " timeout " + std::to_string (seconds) + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives the window the keyboard focus, as a click on it would; tried again, as a person would
// click again, when the X server has not given it within the bound.
bool focus (const std::string& window)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (xdotool ("windowfocus --sync " + window, 10))
            return true;

    return false;
}

// How the tests run the app: on the test display, with a home folder of its own in the sandbox.
RunOptions appOptions (const Library& library)
{
    const auto home = library.sandbox / "home";
    fs::create_directories (home);
    RunOptions options;
    options.environment = { "DISPLAY=" + testDisplay(), "HOME=" + home.string(), "PATH=/usr/bin:/bin" };
    options.killAfterSeconds = 90;
    return options;
}

// Waits up to 30 s for `condition`, looked at ten times a second.
bool waitFor (const std::function<bool()>& condition)
{
    for (int i = 0; i < 300 && ! condition(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    return condition();
}

bool haveOpenbox()
{
    return std::system ("command -v openbox >/dev/null 2>&1") == 0;
}

// openbox on the test display, as a desktop's window manager, until endWindowManager.
std::future<ScannerOutcome> startWindowManager (RunOptions options)
{
    options.killAfterSeconds = 90;
    auto wm = std::async (std::launch::async, [options] { return runProgram ("/usr/bin/openbox", { "--sm-disable" }, options); });
    EXPECT_TRUE (waitFor (windowManagerRuns)) << "openbox did not start managing the display";
    return wm;
}

void endWindowManager (std::future<ScannerOutcome>& wm)
{
    EXPECT_EQ (std::system (("DISPLAY=" + testDisplay() + " openbox --exit").c_str()), 0);
    EXPECT_EQ (wm.get().status, 0);
}

// Ctrl+Q to the app's window (given the keyboard first where no window manager gives it), its
// exit, and then the window manager's, when one runs.
void quitApp (const std::string& window, std::future<ScannerOutcome>& app, std::future<ScannerOutcome>& windowManager)
{
    if (! windowManager.valid())
    {
        EXPECT_TRUE (focus (window));
    }

    EXPECT_TRUE (xdotool ("key ctrl+q"));
    EXPECT_EQ (app.get().status, 0);

    if (windowManager.valid())
        endWindowManager (windowManager);
}

} // namespace

TEST (PluginsApp, ListsAFolderOfGoodAndFaultyBundlesAndQuitsOnCtrlQ)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    library.add ("CrashInInitialize");
    library.add ("Hang");
    makeEmptyBundle (library.folder / "Empty.vst3");

    const auto home = library.sandbox / "home";
    fs::create_directories (home);
    std::vector<std::string> environment { "DISPLAY=" + testDisplay(), "HOME=" + home.string(), "PATH=/usr/bin:/bin" };
    RunOptions options;
    options.environment = environment;
    options.killAfterSeconds = 90;

    // The app runs in the background; the test looks at it through the X server and the cache.
    auto app = std::async (std::launch::async, [&]
    {
        return runProgram (PLUGINS_APP_PATH, { "--cache", library.cache.string(), "--scanner", SCANNER_PATH, "--timeout", "3",
                                               "--jobs", "2", library.folder.string() }, options);
    });

    const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'");
    ASSERT_FALSE (window.empty()) << "no window named Brimvax Plug-ins";
    const auto id = window.substr (0, window.find ('\n'));

    // Its start-up scan ends (the cache holds the five bundles), and it is still up.
    const auto scanned = [&]
    {
        const auto cache = fs::exists (library.cache) ? readFile (library.cache) : std::string();
        return cache.find ("Empty.vst3") != std::string::npos && cache.find ("Hang.vst3") != std::string::npos;
    };
    for (int i = 0; i < 600 && ! scanned(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_TRUE (scanned());
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_EQ (app.wait_for (std::chrono::seconds (0)), std::future_status::timeout) << "the app ended by itself";
    std::string error;
    EXPECT_TRUE (saveScreenOfDisplay ("app-after-scan", error)) << error;

    // Ctrl+F, a search, then Ctrl+Q.
    ASSERT_TRUE (focus (id));
    EXPECT_TRUE (xdotool ("key ctrl+f"));
    EXPECT_TRUE (xdotool ("type --delay 20 router"));
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_TRUE (saveScreenOfDisplay ("app-search", error)) << error;
    EXPECT_TRUE (xdotool ("key ctrl+q"));
    const auto ended = app.get();
    EXPECT_EQ (ended.status, 0) << ended.err;

    // The folder a person adds is kept in their settings: none here, since PATHs were given.
    EXPECT_FALSE (fs::exists (home / ".config/brimvax/plugins.settings"));
}

TEST (PluginsApp, EscapeCancelsTheScanF5StartsAnotherAndCtrlQQuitsDuringIt)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Hang");
    const auto home = library.sandbox / "home";
    fs::create_directories (home);
    RunOptions options;
    options.environment = std::vector<std::string> { "DISPLAY=" + testDisplay(), "HOME=" + home.string(), "PATH=/usr/bin:/bin" };
    options.killAfterSeconds = 90;

    // Whether a scan runs: the app holds the cache's lock while one does, and only then.
    const auto scanning = [&] { return ! brimvax::CacheLock (juce::File (library.cache.string())).isHeld(); };

    auto app = std::async (std::launch::async, [&]
    {
        return runProgram (PLUGINS_APP_PATH, { "--cache", library.cache.string(), "--scanner", SCANNER_PATH, "--timeout", "120",
                                               "--jobs", "2", library.folder.string() }, options);
    });

    const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'");
    ASSERT_FALSE (window.empty());
    ASSERT_TRUE (focus (window.substr (0, window.find ('\n'))));

    // The start-up scan hangs on Hang.vst3 for two minutes unless cancelled; TapeEcho finishes first.
    const auto journal = library.cache.string() + ".journal";
    ASSERT_TRUE (waitFor ([&] { return fs::exists (journal) && readFile (journal).find ("TapeEcho.vst3") != std::string::npos; }));
    EXPECT_TRUE (xdotool ("key Escape"));
    EXPECT_TRUE (waitFor ([&] { return ! scanning(); })) << "Escape did not cancel the scan";
    EXPECT_NE (readFile (library.cache).find ("TapeEcho.vst3"), std::string::npos);   // what finished is kept
    EXPECT_EQ (readFile (library.cache).find ("Hang.vst3"), std::string::npos);       // what was cancelled is not

    EXPECT_TRUE (xdotool ("key F5"));
    EXPECT_TRUE (waitFor (scanning)) << "F5 did not start a scan";
    std::string error;
    EXPECT_TRUE (saveScreenOfDisplay ("app-scanning", error)) << error;

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE (xdotool ("key ctrl+q"));
    const auto ended = app.get();
    EXPECT_EQ (ended.status, 0) << ended.err;
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (30));
}

// A plug-in that starts a daemon (double fork and setsid) beside one that hangs: the daemon lives
// while the app's scan runs (a running scan may be using it), and not past the app's run of the
// scan: quit during it, the app leaves nothing of it behind.
TEST (PluginsApp, LeavesNothingAScanStartedAfterItQuits)
{
    Library library;
    library.add ("WaitForDaemon", "Daemon");
    library.add ("Hang");
    const auto home = library.sandbox / "home";
    fs::create_directories (home);
    const auto pidFile = library.sandbox / "daemon.pid";
    RunOptions options;
    options.environment = std::vector<std::string> { "DISPLAY=" + testDisplay(), "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                                     "FIXTURE_PID_FILE=" + pidFile.string() };
    options.killAfterSeconds = 90;

    auto app = std::async (std::launch::async, [&]
    {
        return runProgram (PLUGINS_APP_PATH, { "--cache", library.cache.string(), "--scanner", SCANNER_PATH, "--timeout", "120",
                                               "--jobs", "2", library.folder.string() }, options);
    });

    const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'");
    ASSERT_FALSE (window.empty());

    // The daemon's plug-in has been scanned; Hang's scan still runs.
    const auto journal = library.cache.string() + ".journal";
    ASSERT_TRUE (eventually ([&] { return fs::exists (journal) && readFile (journal).find ("Daemon.vst3") != std::string::npos; }));
    const auto daemon = (pid_t) std::atoi (readFile (pidFile).c_str());
    ASSERT_GT (daemon, 0);
    EXPECT_EQ (kill (daemon, 0), 0) << "a running scan may be using it";

    ASSERT_TRUE (focus (window.substr (0, window.find ('\n'))));
    EXPECT_TRUE (xdotool ("key ctrl+q"));
    const auto ended = app.get();
    EXPECT_EQ (ended.status, 0) << ended.err;
    EXPECT_TRUE (eventually ([&] { return kill (daemon, 0) != 0; })) << "daemon " << daemon << " outlived the app";
}

TEST (PluginsApp, ComplainsAboutABadCommandLineWithoutAWindow)
{
    const struct { std::vector<std::string> args; int status; const char* text; } cases[] {
        { { "--jobs", "0" }, 1, "brimvax-plugins: --jobs takes a whole number from 1 to 256\nTry 'brimvax-plugins --help' for more information.\n" },
        { { "--json" }, 1, "brimvax-plugins: unknown option --json\nTry 'brimvax-plugins --help' for more information.\n" },
        { { "--version" }, 0, "brimvax-plugins 1.0.0\n" },
    };

    for (const auto& c : cases)
    {
        RunOptions options;
        options.killAfterSeconds = 30;
        const auto run = runProgram (PLUGINS_APP_PATH, c.args, options);
        EXPECT_EQ (run.status, c.status) << c.args[0];
        EXPECT_EQ (run.out + run.err, c.text) << c.args[0];
    }
}

// The manager lists, searches and scans every format of the platform, each in its own cache
// beside the one given, with brimvax-format-scanner beside the scanner: its help says so.
TEST (PluginsApp, HelpSaysItHandlesEveryFormat)
{
    RunOptions options;
    options.killAfterSeconds = 30;
    const auto help = runProgram (PLUGINS_APP_PATH, { "--help" }, options);
    ASSERT_EQ (help.status, 0) << help.err;

    for (const auto* text : { "VST3, LV2 and LADSPA", ".lv2 bundles", "LADSPA .so libraries", "brimvax-format-scanner", "NAME-FORMAT.xml" })
        EXPECT_NE (help.out.find (text), std::string::npos) << text << " is not in:\n" << help.out;

    EXPECT_EQ (help.out.find ("lists the VST3 plug-ins"), std::string::npos) << help.out;
}

TEST (PluginsApp, TwoWindowsOnOneCacheKeepEachOthersDisablesMadeByKeys)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    ASSERT_EQ (library.scan().status, 0);

    const auto options = appOptions (library);
    const auto start = [&]
    {
        return std::async (std::launch::async, [&]
        {
            return runProgram (PLUGINS_APP_PATH, { "--no-scan", "--cache", library.cache.string(), "--scanner", SCANNER_PATH, library.folder.string() }, options);
        });
    };
    const auto windows = [&]
    {
        std::vector<std::string> ids;
        std::istringstream lines (commandOutput ("xdotool search --onlyvisible --name '^Brimvax Plug-ins$'"));
        for (std::string line; std::getline (lines, line);)
            if (! line.empty())
                ids.push_back (line);
        return ids;
    };
    const auto disabled = [&]
    {
        std::string warning;
        return brimvax::PluginStates::load (juce::File (library.cache.string()), warning).numDisabled();
    };

    auto first = start();
    ASSERT_FALSE (commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'").empty());
    const auto firstId = windows().front();
    auto second = start();
    for (int i = 0; i < 200 && windows().size() < 2; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    const auto ids = windows();
    ASSERT_EQ (ids.size(), 2u);
    const auto secondId = ids[0] == firstId ? ids[1] : ids[0];
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));

    // In the first window: a click on the first row, Ctrl+A, Space: every plug-in disabled, saved.
    const auto selectAllAndSpace = [&] (const std::string& id, const std::string& selection)
    {
        EXPECT_TRUE (xdotool ("windowraise " + id));
        ASSERT_TRUE (focus (id));
        EXPECT_TRUE (xdotool ("mousemove --window " + id + " 300 145 click 1"));
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        EXPECT_TRUE (xdotool ("key " + selection));
        EXPECT_TRUE (xdotool ("key space"));
    };
    selectAllAndSpace (firstId, "ctrl+a");
    EXPECT_TRUE (eventually ([&] { return disabled() == 4u; })) << disabled();

    // The second window, opened before, shows it within seconds; there, the first row is
    // enabled again, and the first window's three disables are kept.
    std::this_thread::sleep_for (std::chrono::milliseconds (2500));
    std::string error;
    EXPECT_TRUE (xdotool ("windowraise " + secondId));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (saveScreenOfDisplay ("app-second-window-sees-the-disables", error)) << error;
    selectAllAndSpace (secondId, "Home");
    EXPECT_TRUE (eventually ([&] { return disabled() == 3u; })) << disabled();
    std::this_thread::sleep_for (std::chrono::milliseconds (2500));
    EXPECT_TRUE (xdotool ("windowraise " + firstId));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (saveScreenOfDisplay ("app-first-window-sees-the-enable", error)) << error;

    for (const auto& id : { firstId, secondId })
    {
        EXPECT_TRUE (xdotool ("windowraise " + id));
        focus (id);
        EXPECT_TRUE (xdotool ("key ctrl+q"));
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
    EXPECT_EQ (first.get().status, 0);
    EXPECT_EQ (second.get().status, 0);
    EXPECT_EQ (disabled(), 3u);
}

// With a window manager (openbox, as on a desktop) and without one: the window manager activates
// the window after it is shown, which the tests without one never saw.
class PluginsAppKeys : public testing::TestWithParam<bool> {};

TEST_P (PluginsAppKeys, WorkBeforeAnyClickFromTheSearchFieldAndReturnRescansRatherThanToggling)
{
    const bool windowManager = GetParam();

    if (windowManager && ! haveOpenbox())
        GTEST_SKIP() << "openbox is not installed (tools/bootstrap installs it)";

    Library library;
    library.add ("TapeEcho");
    ASSERT_EQ (library.scan().status, 0);

    const auto options = appOptions (library);

    std::future<ScannerOutcome> manager;

    if (windowManager)
        manager = startWindowManager (options);

    auto app = std::async (std::launch::async, [&]
    {
        return runProgram (PLUGINS_APP_PATH, { "--no-scan", "--cache", library.cache.string(), "--scanner", SCANNER_PATH, library.folder.string() }, options);
    });

    const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'");
    ASSERT_FALSE (window.empty()) << "no window named Brimvax Plug-ins";
    const auto id = window.substr (0, window.find ('\n'));

    // The window manager gives the window the keyboard by itself; without one, the test does, as
    // a click on the title would. Nothing inside the window is clicked.
    if (windowManager)
        EXPECT_TRUE (eventually ([&] { return commandOutput ("xdotool getactivewindow").find (id) == 0; })) << "never activated";
    else
        ASSERT_TRUE (focus (id));

    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    std::string error;
    const auto picture = std::string (windowManager ? "app-openbox" : "app-bare");

    // Ctrl+F to the search field; there, Ctrl+2 and Ctrl+1 switch tabs instead of being typed,
    // and F5 scans the bundle added meanwhile.
    EXPECT_TRUE (xdotool ("key ctrl+f"));
    EXPECT_TRUE (xdotool ("type --delay 20 tape"));
    EXPECT_TRUE (xdotool ("key ctrl+2"));
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-failures-tab-from-the-search-field", error)) << error;
    EXPECT_TRUE (xdotool ("key ctrl+1"));
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-search-kept-tape", error)) << error;
    library.add ("Buses");
    EXPECT_TRUE (xdotool ("key F5"));
    EXPECT_TRUE (eventually ([&] { return fs::exists (library.cache) && readFile (library.cache).find ("Buses.vst3") != std::string::npos; }))
        << "F5 from the search field did not scan";

    // A click on the first row's check box disables it; Return then rescans the selection (none
    // here), and does not click the box again.
    const auto disabled = [&]
    {
        std::string warning;
        return brimvax::PluginStates::load (juce::File (library.cache.string()), warning).numDisabled();
    };
    EXPECT_TRUE (xdotool ("key Escape"));
    EXPECT_TRUE (xdotool ("mousemove --window " + id + " 19 145 click 1"));
    EXPECT_TRUE (eventually ([&] { return disabled() == 1u; })) << disabled();
    EXPECT_TRUE (xdotool ("key Return"));
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    EXPECT_EQ (disabled(), 1u) << "Return clicked the check box again";
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-return-after-a-click-on-a-box", error)) << error;

    // A right click on that row opens its menu, driven by keys: the second entry enables it again.
    EXPECT_TRUE (xdotool ("mousemove --window " + id + " 200 145 click 3"));
    std::this_thread::sleep_for (std::chrono::milliseconds (600));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-row-menu", error)) << error;
    EXPECT_TRUE (xdotool ("key --delay 150 Down Down Return"));
    EXPECT_TRUE (eventually ([&] { return disabled() == 0u; })) << "the menu's Enable did not enable it";

    // Shift+F10 opens it too, for the keyboard alone; Escape closes it and leaves all as it was.
    EXPECT_TRUE (xdotool ("key shift+F10"));
    std::this_thread::sleep_for (std::chrono::milliseconds (600));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-row-menu-by-key", error)) << error;
    EXPECT_TRUE (xdotool ("key Escape"));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (disabled(), 0u);

    // From the search, Down reaches the results (Space then disables the selected row rather
    // than being typed), and so does one Tab.
    EXPECT_TRUE (xdotool ("key ctrl+f"));
    EXPECT_TRUE (xdotool ("key --delay 150 Down space"));
    EXPECT_TRUE (eventually ([&] { return disabled() == 1u; })) << "Down from the search did not reach the table";
    EXPECT_TRUE (xdotool ("key ctrl+f"));
    EXPECT_TRUE (xdotool ("key --delay 150 Tab space"));
    EXPECT_TRUE (eventually ([&] { return disabled() == 0u; })) << "Tab from the search did not reach the table";
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-from-the-search-to-the-results", error)) << error;

    EXPECT_TRUE (xdotool ("key ctrl+q"));
    EXPECT_EQ (app.get().status, 0);

    if (windowManager)
        endWindowManager (manager);
}

INSTANTIATE_TEST_SUITE_P (WindowManager, PluginsAppKeys, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool>& p) { return p.param ? std::string ("Openbox") : std::string ("NoWindowManager"); });

// The Settings tab kept across a restart, and a config folder that cannot be written; with a
// window manager and without one. The places clicked are those of the app's window at the size it
// opens with (1100 x 720).
class PluginsAppSettings : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam() && std::system ("command -v openbox >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "openbox is not installed (tools/bootstrap installs it)";

        options = appOptions (library);
        options.environment->push_back ("XDG_CONFIG_HOME=" + config.string());

        if (GetParam())
        {
            RunOptions wm = options;
            wm.killAfterSeconds = 120;
            windowManager = std::async (std::launch::async, [wm] { return runProgram ("/usr/bin/openbox", { "--sm-disable" }, wm); });
            std::this_thread::sleep_for (std::chrono::milliseconds (800));
        }
    }

    void TearDown() override
    {
        if (windowManager.valid())
        {
            EXPECT_EQ (std::system (("DISPLAY=" + testDisplay() + " openbox --exit").c_str()), 0);
            EXPECT_EQ (windowManager.get().status, 0);
        }
    }

    // The app on the cache, without PATHs: the folders are those of its settings. Returns its
    // window once it has the keyboard.
    std::string start (std::vector<std::string> more = {}, std::string program = PLUGINS_APP_PATH)
    {
        std::vector<std::string> args { "--cache", library.cache.string(), "--scanner", SCANNER_PATH };
        args.insert (args.end(), more.begin(), more.end());

        // Root writes into read-only folders: the app runs without that privilege, as a user would.
        if (geteuid() == 0)
        {
            args.insert (args.begin(), { "--bounding-set", "-dac_override,-dac_read_search", "--", program });
            program = "/usr/bin/setpriv";
        }

        app = std::async (std::launch::async, [this, args, program] { return runProgram (program, args, options); });
        const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'");
        EXPECT_FALSE (window.empty()) << "no window named Brimvax Plug-ins";
        const auto id = window.substr (0, window.find ('\n'));

        if (GetParam())
            EXPECT_TRUE (eventually ([&] { return commandOutput ("xdotool getactivewindow").find (id) == 0; })) << "never activated";
        else
            EXPECT_TRUE (focus (id));

        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        return id;
    }

    void quit()
    {
        EXPECT_TRUE (xdotool ("key ctrl+q"));
        EXPECT_EQ (app.get().status, 0);
    }

    void click (const std::string& window, int x, int y, const char* clicks = "click 1")
    {
        EXPECT_TRUE (xdotool ("mousemove --window " + window + " " + std::to_string (x) + " " + std::to_string (y) + " " + clicks));
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }

    // A click into a text field, what it holds selected and replaced by `text`, then Return.
    void typeInto (const std::string& window, int x, int y, const std::string& text)
    {
        click (window, x, y);
        EXPECT_TRUE (xdotool ("key ctrl+a"));
        EXPECT_TRUE (xdotool ("type --delay 15 '" + text + "'"));
        EXPECT_TRUE (xdotool ("key Return"));
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }

    void picture (const std::string& name)
    {
        std::string error;
        EXPECT_TRUE (saveScreenOfDisplay (std::string (GetParam() ? "app-openbox-" : "app-bare-") + name, error)) << error;
    }

    ManagerSettings kept() const { return SettingsFile::load (juce::File (settingsFile.string())).settings; }

    // Where the Settings tab's controls are.
    static constexpr int fieldY = 503, fieldX = 400, browseX = 851;
    static constexpr int askedY = 486, addAnywayX = 913, dontAddX = 1031;
    static constexpr int limitsX = 225, jobsY = 531, timeoutY = 561, memoryY = 591, scanAtStartX = 27, scanAtStartY = 621;
    static constexpr int firstRowY = 149, rowHeight = 22;

    Library library;
    fs::path config = library.sandbox / "config", settingsFile = config / "brimvax/plugins.settings";
    RunOptions options;
    std::future<ScannerOutcome> windowManager, app;
};

TEST_P (PluginsAppSettings, AreKeptAcrossARestart)
{
    library.add ("TapeEcho");
    const auto home = library.sandbox / "home";
    const auto standard = std::vector<std::string> { (home / ".vst3").string(), "/usr/lib/vst3", "/usr/local/lib/vst3" };

    auto id = start ({ "--no-scan" });
    EXPECT_TRUE (xdotool ("key ctrl+3"));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    picture ("settings-at-first");

    // A folder typed and added; the root asked about and not added; the home folder asked about
    // and added anyway.
    typeInto (id, fieldX, fieldY, library.folder.string());
    EXPECT_TRUE (eventually ([&] { return kept().folders["VST3"].added == std::vector<std::string> { library.folder.string() }; }));
    typeInto (id, fieldX, fieldY, "/");
    picture ("settings-asks-before-adding-the-root");
    click (id, dontAddX, askedY);
    typeInto (id, fieldX, fieldY, "~");
    picture ("settings-asks-before-adding-the-home-folder");
    click (id, addAnywayX, askedY);
    EXPECT_TRUE (eventually ([&] { return kept().folders["VST3"].added.size() == 2; }));
    EXPECT_EQ (kept().folders["VST3"].added, (std::vector<std::string> { library.folder.string(), home.string() }));

    // A standard folder removed by its row and Delete.
    click (id, 300, firstRowY + rowHeight);
    EXPECT_TRUE (xdotool ("key Delete"));
    EXPECT_TRUE (eventually ([&] { return kept().folders["VST3"].removedStandard == std::vector<std::string> { "/usr/lib/vst3" }; }));

    // The limits, and no scan at start.
    typeInto (id, limitsX, jobsY, "3");
    typeInto (id, limitsX, timeoutY, "7");
    typeInto (id, limitsX, memoryY, "512");
    click (id, scanAtStartX, scanAtStartY);
    EXPECT_TRUE (eventually ([&] { return kept().scanAtStart == false && kept().memoryLimitBytes.has_value(); }));
    picture ("settings-changed");

    // Browse opens a folder chooser, which Escape closes.
    click (id, browseX, fieldY);
    const auto chooser = commandOutput ("xdotool search --sync --onlyvisible --name 'Choose a folder'");
    EXPECT_FALSE (chooser.empty()) << "no folder chooser";

    if (! chooser.empty())
    {
        const auto chooserId = chooser.substr (0, chooser.find ('\n'));
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        picture ("settings-browse");

        if (! GetParam())
            focus (chooserId);

        EXPECT_TRUE (xdotool ("key Escape"));
        EXPECT_TRUE (eventually ([&] { return commandOutput ("xdotool search --onlyvisible --name 'Choose a folder'").empty(); }))
            << "Escape did not close the chooser";
        focus (id);
    }

    quit();

    const auto settings = kept();
    EXPECT_EQ (settings.folders.at ("VST3").added, (std::vector<std::string> { library.folder.string(), home.string() }));
    EXPECT_EQ (settings.folders.at ("VST3").removedStandard, std::vector<std::string> { "/usr/lib/vst3" });
    EXPECT_EQ (settings.jobs, 3);
    EXPECT_EQ (settings.timeoutSeconds, 7.0);
    EXPECT_EQ (settings.memoryLimitBytes, std::int64_t { 512 } << 20);
    EXPECT_EQ (settings.scanAtStart, false);
    EXPECT_FALSE (fs::exists (home / ".config")) << "the settings follow XDG_CONFIG_HOME";

    // Again: no scan at start; the folders and limits as they were left; F5 scans the kept folder.
    id = start();
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    EXPECT_FALSE (fs::exists (library.cache)) << "scanned at start";
    EXPECT_TRUE (xdotool ("key ctrl+3"));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    picture ("settings-after-a-restart");
    EXPECT_TRUE (xdotool ("key F5"));
    EXPECT_TRUE (eventually ([&] { return fs::exists (library.cache) && readFile (library.cache).find ("TapeEcho.vst3") != std::string::npos; }))
        << "F5 did not scan the kept folder";
    quit();
}

TEST_P (PluginsAppSettings, ReadOnlyConfigFolderIsSaidAndChangesAreShownAsNotKept)
{
    library.add ("TapeEcho");
    ASSERT_EQ (library.scan().status, 0);
    const auto other = library.sandbox / "other";
    fs::create_directories (other);

    // Settings kept earlier, in a folder that is then made read-only.
    ASSERT_TRUE (SettingsFile::change (juce::File (settingsFile.string()), [&] (ManagerSettings& s)
    {
        s.addFolder ("VST3", library.folder.string(), {});
        s.jobs = 2;
    }).kept);
    fs::remove (settingsFile.string() + ".lock");
    const auto before = readFile (settingsFile);
    fs::permissions (settingsFile.parent_path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec
                                                      | fs::perms::others_read | fs::perms::others_exec);

    const auto id = start ({ "--no-scan" });
    EXPECT_TRUE (xdotool ("key ctrl+3"));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    picture ("settings-read-only-before");

    // Read: the kept folder is listed. A change: made for this run, and said not kept.
    typeInto (id, fieldX, fieldY, other.string());
    typeInto (id, limitsX, jobsY, "4");
    std::this_thread::sleep_for (std::chrono::milliseconds (700));
    picture ("settings-read-only-not-kept");
    EXPECT_TRUE (xdotool ("key ctrl+1"));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    picture ("settings-read-only-plugins");
    quit();

    fs::permissions (settingsFile.parent_path(), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ (readFile (settingsFile), before);
    EXPECT_FALSE (fs::exists (settingsFile.string() + ".lock"));
}

INSTANTIATE_TEST_SUITE_P (WindowManager, PluginsAppSettings, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool>& p) { return p.param ? std::string ("Openbox") : std::string ("NoWindowManager"); });

// A plug-in installed into a watched folder while the window is open, with a window manager and
// without: found, scanned once (the installer writes it file by file) and listed without a key
// pressed; a bundle removed leaves the list; a folder that was not there at start is watched
// from when it is made.
class PluginsAppWatch : public testing::TestWithParam<bool> {};

TEST_P (PluginsAppWatch, APlugInInstalledIntoAWatchedFolderWhileTheWindowIsOpenIsScannedOnceAndListed)
{
    const bool windowManager = GetParam();

    if (windowManager && ! haveOpenbox())
        GTEST_SKIP() << "openbox is not installed (tools/bootstrap installs it)";

    Library library;
    library.add ("Buses");
    ASSERT_EQ (library.scan().status, 0);
    const auto later = library.sandbox / "later/vst3";
    const auto log = library.sandbox / "scans.log";
    const auto scanner = countingScanner (library.sandbox.path(), log, SCANNER_PATH);
    const auto options = appOptions (library);

    std::future<ScannerOutcome> manager;

    if (windowManager)
        manager = startWindowManager (options);

    auto app = std::async (std::launch::async, [&]
    {
        return runProgram (PLUGINS_APP_PATH, { "--no-scan", "--cache", library.cache.string(), "--scanner", scanner.string(),
                                               library.folder.string(), later.string() }, options);
    });

    // A minute for the window: in one run of many, beside three other suites' runs, none was
    // found within the 20 s the other tests give it.
    const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'", 60);
    ASSERT_FALSE (window.empty()) << "no window named Brimvax Plug-ins";
    const auto id = window.substr (0, window.find ('\n'));
    std::this_thread::sleep_for (std::chrono::milliseconds (500));

    const auto picture = std::string (windowManager ? "app-openbox-watch" : "app-bare-watch");
    std::string error;
    const auto cached = [&] (const std::string& name) { return fs::exists (library.cache) && readFile (library.cache).find (name) != std::string::npos; };
    const auto idle = [&] { return brimvax::CacheLock (juce::File (library.cache.string())).isHeld(); };

    // Installed file by file; nothing pressed. The scan's end is the cache saved with it.
    installFileByFile ("TapeEcho", library.folder / "TapeEcho.vst3");
    EXPECT_TRUE (waitFor ([&] { return cached ("TapeEcho.vst3") && idle(); })) << "not scanned within 30 s";
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-installed", error)) << error;

    // Removed: it leaves the cache and the list.
    fs::remove_all (library.folder / "Buses.vst3");
    EXPECT_TRUE (waitFor ([&] { return ! cached ("Buses.vst3") && idle(); })) << "still listed after 30 s";
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-removed", error)) << error;

    // A folder made after the start, and a bundle installed into it.
    fs::create_directories (later);
    installFileByFile ("Buses", later / "Later.vst3", 100);
    EXPECT_TRUE (waitFor ([&] { return cached ("Later.vst3") && idle(); })) << "the folder made later is not watched";

    // Each scanned once: not half-written, and not again after.
    std::this_thread::sleep_for (std::chrono::milliseconds (3000));
    EXPECT_EQ (linesHolding (log, "TapeEcho.vst3"), 1u) << readFile (log);
    EXPECT_EQ (linesHolding (log, "Later.vst3"), 1u) << readFile (log);
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-folder-made-later", error)) << error;
    quitApp (id, app, manager);
}

INSTANTIATE_TEST_SUITE_P (WindowManager, PluginsAppWatch, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool>& p) { return p.param ? std::string ("Openbox") : std::string ("NoWindowManager"); });

// The app over VST3, LV2 and LADSPA folders, with a window manager and without: one scan at
// start covers every format, each into its own cache; a crashing LADSPA library is on the
// Failures page with its reason; an LV2 plug-in found by a search is disabled by a click on its
// box, kept beside LV2's cache; a LADSPA library and an LV2 bundle installed into the watched
// folders meanwhile are scanned and listed without a key pressed.
class PluginsAppFormats : public testing::TestWithParam<bool> {};

TEST_P (PluginsAppFormats, ListsEveryFormatKeepsEachInItsOwnCacheAndWatchesTheirFolders)
{
    const bool windowManager = GetParam();

    if (windowManager && ! haveOpenbox())
        GTEST_SKIP() << "openbox is not installed (tools/bootstrap installs it)";

    Library library;
    library.add ("TapeEcho");
    const auto made = makeFormatFolders (library.sandbox.path(), {}, { "CrashInDescriptor.so" });
    const auto lv2 = made.lv2, ladspa = made.ladspa;
    const auto cacheOf = [&] (const char* format) { return fs::path (brimvax::cacheFileFor (format, juce::File (library.cache.string())).getFullPathName().toStdString()); };
    const auto cached = [&] (const char* format, const std::string& name) { return fs::exists (cacheOf (format)) && readFile (cacheOf (format)).find (name) != std::string::npos; };
    const auto idle = [&]
    {
        for (const auto* format : { "VST3", "LV2", "LADSPA" })
            if (! brimvax::CacheLock (juce::File (cacheOf (format).string())).isHeld())
                return false;

        return true;
    };

    const auto options = appOptions (library);
    std::future<ScannerOutcome> manager;

    if (windowManager)
        manager = startWindowManager (options);

    auto app = std::async (std::launch::async, [&]
    {
        return runProgram (PLUGINS_APP_PATH, { "--cache", library.cache.string(), "--scanner", SCANNER_PATH, "--timeout", "10", "--jobs", "2",
                                               library.folder.string(), lv2.string(), ladspa.string() }, options);
    });

    const auto window = commandOutput ("xdotool search --sync --onlyvisible --name '^Brimvax Plug-ins$'", 60);
    ASSERT_FALSE (window.empty()) << "no window named Brimvax Plug-ins";
    const auto id = window.substr (0, window.find ('\n'));
    const auto picture = std::string (windowManager ? "app-openbox-formats" : "app-bare-formats");
    std::string error;

    // The scan at start: every format, each into its own cache.
    EXPECT_TRUE (waitFor ([&] { return cached ("VST3", "TapeEcho.vst3") && cached ("LV2", "amp-swh.lv2") && cached ("LADSPA", "CrashInDescriptor.so")
                                       && cached ("LADSPA", "amp.so") && idle(); })) << "not every format scanned within 30 s";
    EXPECT_EQ (readFile (library.cache).find ("amp.so"), std::string::npos);
    EXPECT_NE (readFile (cacheOf ("LADSPA")).find ("outcome=\"crashed\""), std::string::npos);

    if (windowManager)
    {
        EXPECT_TRUE (eventually ([&] { return commandOutput ("xdotool getactivewindow").find (id) == 0; })) << "never activated";
    }
    else
    {
        ASSERT_TRUE (focus (id));
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-all", error)) << error;
    EXPECT_TRUE (xdotool ("key ctrl+2"));
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-failures", error)) << error;
    EXPECT_TRUE (xdotool ("key ctrl+3"));
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-settings", error)) << error;

    // The LV2 plug-in found by a search, and disabled by a click on its box.
    const auto disabledOf = [&] (const char* format)
    {
        std::string warning;
        return brimvax::PluginStates::load (juce::File (cacheOf (format).string()), warning).numDisabled();
    };
    EXPECT_TRUE (xdotool ("key ctrl+1"));
    EXPECT_TRUE (xdotool ("key ctrl+f"));
    EXPECT_TRUE (xdotool ("type --delay 20 'simple amplifier'"));
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    EXPECT_TRUE (xdotool ("mousemove --window " + id + " 19 145 click 1"));
    EXPECT_TRUE (eventually ([&] { return disabledOf ("LV2") == 1u; })) << "the click did not disable the LV2 plug-in";
    EXPECT_EQ (disabledOf ("VST3") + disabledOf ("LADSPA"), 0u);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-lv2-disabled", error)) << error;
    EXPECT_TRUE (xdotool ("key Escape"));

    // A LADSPA library and an LV2 bundle installed meanwhile: scanned without a key pressed.
    fs::copy (FIXTURE_DIR "/ladspa/TwoPlugins.so", ladspa / "TwoPlugins.so");
    EXPECT_TRUE (waitFor ([&] { return cached ("LADSPA", "TwoPlugins.so") && idle(); })) << "the library installed was not scanned within 30 s";
    fs::copy (CORPUS_DIR "/usr/lib/lv2/delay-swh.lv2", lv2 / "delay-swh.lv2", fs::copy_options::recursive);
    EXPECT_TRUE (waitFor ([&] { return cached ("LV2", "delay-swh.lv2") && idle(); })) << "the bundle installed was not scanned within 30 s";
    std::this_thread::sleep_for (std::chrono::milliseconds (700));
    EXPECT_TRUE (saveScreenOfDisplay (picture + "-installed", error)) << error;
    quitApp (id, app, manager);
}

INSTANTIATE_TEST_SUITE_P (WindowManager, PluginsAppFormats, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool>& p) { return p.param ? std::string ("Openbox") : std::string ("NoWindowManager"); });
