/*
 * Locates, reads and rewrites the manager's settings file. readText tells a missing file, read as
 * empty with no problem, from one that cannot be looked at, is not a regular file or cannot be
 * read. load wraps readText's problem or fromText's in a sentence naming the file. change reads
 * under a lock, applies the caller's change and writes the file whole, giving back the changed
 * settings even when they are not kept.
 */
namespace brimvax
{

juce::File defaultManagerSettingsFile()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
   #if JUCE_MAC
    return home.getChildFile ("Library/Application Support/Brimvax/plugins.settings");
   #else
    const auto* xdg = std::getenv ("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is set to an absolute path.
    return (xdg != nullptr && *xdg == '/' ? juce::File (xdg) : home.getChildFile (".config")).getChildFile ("brimvax/plugins.settings");
   #endif
}

namespace
{

std::string pathOf (const juce::File& f) { return f.getFullPathName().toStdString(); }

// The file's text; false, with what is wrong as the end of a sentence about it, when it is there
// but cannot be read as a regular file.
bool readText (const juce::File& file, std::string& text, std::string& problem)
{
    const auto path = pathOf (file);
    struct stat s {};

    // lstat does not follow a symbolic link, so a link is reported as what it is; a missing file
    // returns true with no text.
    if (lstat (path.c_str(), &s) != 0)
        return errno == ENOENT || (problem = std::string ("cannot be looked at (") + std::strerror (errno) + ")", false);

    if (! S_ISREG (s.st_mode))
    {
        problem = "is " + describeNonRegular (path, s) + ", not a regular file";
        return false;
    }

    std::string why;

    if (! readRegularFile (path, text, why))
    {
        problem = "cannot be read (" + why + ")";
        return false;
    }

    return true;
}

} // namespace

ManagerSettings::Read SettingsFile::load (const juce::File& file)
{
    std::string text, problem;

    if (! readText (file, text, problem))
    {
        ManagerSettings::Read read;
        read.problem = "The settings file " + pathOf (file) + " " + problem + ": the defaults are used, and changes are not kept.";
        read.canKeep = false;
        return read;
    }

    auto read = ManagerSettings::fromText (text);

    if (! read.problem.empty())
        read.problem = "The settings file " + pathOf (file) + " " + read.problem
                     + (read.canKeep ? "." : ": what can be used of it is, and changes are not kept, so that it stays as it is.");

    return read;
}

SettingsFile::Kept SettingsFile::change (const juce::File& file, const std::function<void (ManagerSettings&)>& apply)
{
    Kept result;
    std::string error;
    const auto notKept = [&] (const std::string& why)
    {
        result.problem = "Cannot keep the settings in " + pathOf (file) + ": " + why + ". The change holds until the window is closed.";
        return result;
    };

    // No folder means no lock and no file: the change is still applied to what load gives.
    if (! createFolders (pathOf (file.getParentDirectory()), error, "the settings folder"))
    {
        result.settings = load (file).settings;
        apply (result.settings);
        return notKept (error);
    }

    // The file is read after the lock is taken, so a change written by another holder in between
    // is not lost; apply runs even without the lock, so the caller still gets the changed
    // settings.
    const FileLock lock (file, error);
    std::string text, problem;
    const bool read = readText (file, text, problem);
    auto now = read ? ManagerSettings::fromText (text) : ManagerSettings::Read {};
    result.settings = now.settings;
    apply (result.settings);

    if (! lock.isHeld())
        return notKept (error);

    if (! read)
        return notKept ("the file " + problem);

    if (! now.canKeep)
        return notKept ("the file " + now.problem + ", and is left as it is");

    if (! replaceFileWhole (pathOf (file), result.settings.toText (text), "the settings", error))
        return notKept (error);

    result.kept = true;
    return result;
}

} // namespace brimvax
