// main of the plug-in manager's tests: an X server of their own, JUCE's message loop on the
// main thread, the tests on another.

#include "ManagerHarness.h"
#include "StandardFolders.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

std::string display;

// Xvfb on a display it picks itself (-displayfd), so that tests run side by side never collide;
// -noreset keeps what one client made on the server (the atoms below) after it disconnects.
class XServer
{
public:
    XServer()
    {
        int fds[2];

        if (pipe2 (fds, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = { "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", nullptr };

        if (posix_spawnp (&pid, "Xvfb", &actions, nullptr, const_cast<char**> (argv), environ) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
        close (fds[1]);

        // The display number, then a newline, once the server accepts clients: at most 20 s.
        std::string number;
        pollfd p { fds[0], POLLIN, 0 };

        while (pid > 0 && number.find ('\n') == std::string::npos && poll (&p, 1, 20000) > 0)
        {
            char c[16];
            const auto n = read (fds[0], c, sizeof c);

            if (n <= 0)
                break;

            number.append (c, (size_t) n);
        }

        close (fds[0]);

        if (const auto end = number.find ('\n'); end != std::string::npos)
            display = ":" + number.substr (0, end);
    }

    ~XServer()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
        }
    }

    bool running() const { return ! display.empty(); }

private:
    pid_t pid = -1;
};

// The atoms of the window-manager protocols, made on the server as a window manager would make
// them: the test server runs none, and JUCE only uses these when they exist, so without them it
// sends properties named by atom 0, which the server refuses (and Xlib ends the program).
bool makeWindowManagerAtoms()
{
    auto* x = XOpenDisplay (display.c_str());

    if (x == nullptr)
        return false;

    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                            "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                            "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_ALLOWED_ACTIONS",
                            "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE",
                            "_MOTIF_WM_HINTS", "_NET_WORKAREA" };
    Atom atoms[std::size (names)];
    XInternAtoms (x, const_cast<char**> (names), (int) std::size (names), False, atoms);
    XSync (x, False);
    XCloseDisplay (x);
    return true;
}

bool listingOnly (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]).rfind ("--gtest_list_tests", 0) == 0)
            return true;

    return false;
}

} // namespace

const std::string& testDisplay() { return display; }

bool windowManagerRuns()
{
    auto* x = XOpenDisplay (display.c_str());

    if (x == nullptr)
        return false;

    // The window that the root's _NET_SUPPORTING_WM_CHECK names, among the root's children: a
    // window manager that has ended leaves the property, but not its window.
    const auto root = DefaultRootWindow (x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = None;

    if (XGetWindowProperty (x, root, XInternAtom (x, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, AnyPropertyType,
                            &type, &format, &count, &after, &data) == Success && data != nullptr && format == 32 && count == 1)
        named = (Window) *reinterpret_cast<unsigned long*> (data);

    if (data != nullptr)
        XFree (data);

    bool running = false;
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int numChildren = 0;

    if (named != None && XQueryTree (x, root, &rootReturn, &parent, &children, &numChildren) != 0)
        for (unsigned int i = 0; i < numChildren && ! running; ++i)
            running = children[i] == named;

    if (children != nullptr)
        XFree (children);

    XCloseDisplay (x);
    return running;
}

// The C library keeps the folders of LOCPATH that a locale made there was found through (the
// sort order's test makes its locales so), and never frees them: its leak, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_add_sep\n"; }

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Before any thread: this machine's plug-in folders are hidden from the component's scans.
    if (const auto reason = hideStandardPluginFolders(); ! reason.empty())
        std::fprintf (stderr, "note: this machine's plug-in folders are not hidden from the tests (%s)\n", reason.c_str());

    // The tables' orders the tests expect are those of no language (letters by code point, case
    // folded), whatever the machine's locale: a test of a language's order names its locale.
    unsetenv ("LC_ALL");
    setenv ("LC_COLLATE", "C", 1);

    if (listingOnly (argc, argv))
        return RUN_ALL_TESTS();

    const XServer server;

    if (! server.running())
    {
        std::fprintf (stderr, "manager tests: Xvfb did not start (tools/bootstrap installs it)\n");
        return 1;
    }

    if (! makeWindowManagerAtoms())
    {
        std::fprintf (stderr, "manager tests: cannot open the display %s\n", display.c_str());
        return 1;
    }

    setenv ("DISPLAY", display.c_str(), 1);
    int status = 1;

    {
        const juce::ScopedJuceInitialiser_GUI gui;
        std::thread tests ([&]
        {
            status = RUN_ALL_TESTS();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });

        juce::MessageManager::getInstance()->runDispatchLoop();
        tests.join();
    }

    return status;
}
