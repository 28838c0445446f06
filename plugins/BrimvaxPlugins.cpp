// brimvax-plugins: the plug-in manager in a window of its own. It lists what brimvax-scan's cache
// knows of the folders to search (those given, or those of its settings), and scans for new or
// changed plug-ins in the background at start unless told not to.

#include "Options.h"
#include "ScannerLocation.h"
#include "WaitingXEvents.h"

#include <brimvax_plugin_manager/brimvax_plugin_manager.h>

#include <cstdio>
#include <thread>

namespace
{

// The window: the manager as its content; Ctrl+Q and the close button quit.
class ManagerWindow : public juce::DocumentWindow
{
public:
    explicit ManagerWindow (std::unique_ptr<brimvax::PluginManagerComponent> manager)
        : DocumentWindow ("Brimvax Plug-ins", juce::Desktop::getInstance().getDefaultLookAndFeel()
                                                  .findColour (juce::ResizableWindow::backgroundColourId),
                          DocumentWindow::allButtons, false)
    {
        // Native decorations before the window exists: JUCE's own title bar sets window-type
        // properties that an X server without a window manager can refuse. Everything else before
        // it too: with a native title bar, JUCE makes a new window for a change of resizability.
        setUsingNativeTitleBar (true);
        setContentOwned (manager.release(), false);
        setResizable (true, true);
        setResizeLimits (640, 400, 10000, 10000);
        centreWithSize (1100, 720);
        addToDesktop();
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

    bool keyPressed (const juce::KeyPress& key) override
    {
        if (key == juce::KeyPress ('q', juce::ModifierKeys::commandModifier, 0))
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
            return true;
        }

        return DocumentWindow::keyPressed (key);
    }

    // Under a window manager the window is activated after it is shown, and the keyboard then
    // goes to the window itself, not to a component in it: the manager takes it, so that its
    // keys work before anything has been clicked.
    void activeWindowStatusChanged() override
    {
        DocumentWindow::activeWindowStatusChanged();

        if (auto* content = getContentComponent(); content != nullptr && isActiveWindow() && ! content->hasKeyboardFocus (true))
            content->grabKeyboardFocus();
    }

private:
    WaitingXEvents waitingEvents { *this };
    juce::TooltipWindow tooltips { this };   // the buttons' keys, and the whole text of a cut cell or status
};

class PluginsApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "Brimvax Plug-ins"; }
    const juce::String getApplicationVersion() override { return BRIMVAX_VERSION; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String&) override
    {
        std::vector<std::string> args;

        for (const auto& a : getCommandLineParameterArray())
            args.push_back (a.toStdString());

        const auto parsed = brimvax::cli::parseCommandLine (args, (int) std::thread::hardware_concurrency(), brimvax::cli::Program::plugins);

        if (! parsed.options)
        {
            std::fputs (parsed.out.c_str(), stdout);
            std::fputs (parsed.err.c_str(), stderr);
            setApplicationReturnValue (parsed.status);
            quit();
            return;
        }

        // What descends from a scanner or a diagnosis that the manager's scans run is ended as
        // brimvax-scan ends it, so that nothing a scan starts outlives the app's run of it; the
        // app's own children (its file dialogs) stay in its process group and are left alone.
        brimvax::childReaper::adoptOrphans();

        const auto& o = *parsed.options;
        brimvax::PluginManagerComponent::Options options;
        // Every format of this platform, each in its own cache: the default ones, or those beside
        // the one given (which is VST3's).
        options.cacheFile = o.cache.empty() ? juce::File() : fileGiven (o.cache);
        options.scanner = scannerGiven (o.scanner);
        options.jobs = o.jobs;
        options.timeoutSeconds = o.timeoutSeconds;
        options.memoryLimitBytes = o.memoryLimitBytes;
        options.jobsGiven = o.jobsGiven;
        options.timeoutGiven = o.timeoutGiven;
        options.memoryLimitGiven = o.memoryLimitGiven;
        // The folders and bundles given are searched in this run, in place of the kept ones.
        for (const auto& path : o.paths)
            options.folders.push_back (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()))
                                           .getFullPathName().toStdString());

        options.settingsFile = brimvax::defaultManagerSettingsFile();
        options.watchFolders = true;   // what is installed into the folders while the window is open is scanned

        auto manager = std::make_unique<brimvax::PluginManagerComponent> (options);
        auto* component = manager.get();
        window = std::make_unique<ManagerWindow> (std::move (manager));
        component->grabKeyboardFocus();

        if (! o.noScan && component->scansAtStart())
            component->scanNewOrChanged();
    }

    void shutdown() override
    {
        // The manager's scan stops with it; what finished is already in the cache. What its
        // plug-ins left is ended with it.
        window = nullptr;
        brimvax::childReaper::endAdoptedProcesses();
    }

    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<ManagerWindow> window;
};

} // namespace

START_JUCE_APPLICATION (PluginsApplication)
