/*
 * Helpers that let tests on their own thread drive JUCE's message thread, save pictures and lay
 * out plug-in folders. onMessageThread posts a call to the message thread and blocks until it has
 * run, then rethrows any exception there on the caller's thread. eventuallyOnMessageThread polls a
 * condition through it every 20 ms until a deadline. Screenshots go as PNG files into a folder
 * taken from the environment or the build default, which is created on each use.
 */
#include "ManagerHarness.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

void onMessageThread (std::function<void()> f)
{
    // Posting and then waiting from the message thread itself would deadlock, since the loop
    // cannot run the posted call while this one blocks; so the call runs directly.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        return f();

    juce::WaitableEvent done;
    std::exception_ptr thrown;
    juce::MessageManager::callAsync ([&]
    {
        try { f(); } catch (...) { thrown = std::current_exception(); }
        done.signal();
    });

    if (! done.wait (60000))
    {
        ADD_FAILURE() << "the message thread did not run the call within a minute";
        std::abort();   // the call still refers to this frame: nothing can go on safely
    }

    if (thrown)
        std::rethrow_exception (thrown);
}

bool eventuallyOnMessageThread (std::function<bool()> condition, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);

    while (std::chrono::steady_clock::now() < until)
    {
        if (onMessage (condition))
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    // One last check after the deadline, so a condition met during the final sleep still counts.
    return onMessage (condition);
}

std::string screenshotFolder()
{
    // BRIMVAX_SCREENSHOT_DIR, when set, so that runs side by side keep their pictures apart.
    const char* given = std::getenv ("BRIMVAX_SCREENSHOT_DIR");
    const auto folder = std::string (given != nullptr && *given != 0 ? given : SCREENSHOT_DIR);
    std::filesystem::create_directories (folder);
    return folder;
}

void saveScreenshot (juce::Component& c, const std::string& name)
{
    const auto image = c.createComponentSnapshot (c.getLocalBounds());
    const juce::File file (screenshotFolder() + "/" + name + ".png");
    // JUCE's FileOutputStream appends to an existing file, so an old picture is deleted first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    EXPECT_TRUE (out.openedOk() && png.writeImageToStream (image, out)) << file.getFullPathName();
}

bool saveScreenOfDisplay (const std::string& name, std::string& error)
{
    const auto file = screenshotFolder() + "/" + name + ".png";
    const auto command = "xwd -root -silent -display " + testDisplay() + " | xwdtopnm 2>/dev/null | pnmtopng > '" + file + "'";

    // Without pipefail the shell reports only pnmtopng's status, so an empty file is also checked
    // to catch an earlier stage that failed.
    if (std::system (command.c_str()) != 0 || std::filesystem::file_size (file) == 0)
    {
        error = "could not take the screen with xwd, xwdtopnm and pnmtopng";
        return false;
    }

    return true;
}

FormatFolders makeFormatFolders (const std::filesystem::path& under, const std::vector<std::string>& lv2Fixtures,
                                 const std::vector<std::string>& ladspaFixtures)
{
    namespace fs = std::filesystem;
    const FormatFolders f { under / "lv2", under / "ladspa" };
    fs::create_directories (f.lv2);
    fs::create_directories (f.ladspa);
    fs::copy (CORPUS_DIR "/usr/lib/lv2/amp-swh.lv2", f.lv2 / "amp-swh.lv2", fs::copy_options::recursive);
    fs::copy (CORPUS_DIR "/usr/lib/ladspa/amp.so", f.ladspa / "amp.so");

    for (const auto& name : lv2Fixtures)
        fs::copy (fs::path (FIXTURE_DIR "/lv2") / name, f.lv2 / name, fs::copy_options::recursive);

    for (const auto& name : ladspaFixtures)
        fs::copy (fs::path (FIXTURE_DIR "/ladspa") / name, f.ladspa / name);

    return f;
}
