// main of the plug-in manager's tests: an X server of their own, JUCE's message loop on the
// main thread, the tests on another.

#include "ManagerHarness.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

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

// Xvfb on a display it picks itself (-displayfd), so that tests run side by side never collide.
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
        const char* argv[] = { "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr };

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

bool listingOnly (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]).rfind ("--gtest_list_tests", 0) == 0)
            return true;

    return false;
}

} // namespace

const std::string& testDisplay() { return display; }

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    if (listingOnly (argc, argv))
        return RUN_ALL_TESTS();

    const XServer server;

    if (! server.running())
    {
        std::fprintf (stderr, "manager tests: Xvfb did not start (tools/bootstrap installs it)\n");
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
