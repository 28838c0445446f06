/*
 * Takes an exclusive flock on FILE.lock beside the file, first creating its folder and the lock
 * file, and polls without blocking until the lock is free. The lock lasts as long as the
 * descriptor is open, so the destructor's close releases it.
 */
#include "brimvax_FileLock.h"

#include "brimvax_Journal.h"
#include "brimvax_SafeFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brimvax
{

FileLock::FileLock (const juce::File& file, std::string& error)
{
    const auto path = file.getFullPathName().toStdString() + ".lock";

    if (! createFolders (file.getParentDirectory().getFullPathName().toStdString(), error))
        return;

    std::string why;
    fd = openRegularFile (path, O_RDWR | O_CREAT, 0644, why);

    if (fd < 0)
    {
        error = "cannot create the lock file " + path + ": " + why;
        return;
    }

    // Polls every 10 ms, 500 times, which is about the 5 s the message names; any error other than
    // EWOULDBLOCK fails at once.
    for (int tries = 0; flock (fd, LOCK_EX | LOCK_NB) != 0; ++tries)
    {
        if (errno != EWOULDBLOCK || tries == 500)
        {
            error = errno == EWOULDBLOCK ? "another program has held the lock " + path + " for more than 5 s"
                                         : "cannot lock " + path + ": " + std::strerror (errno);
            close (fd);
            fd = -1;
            return;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

FileLock::~FileLock()
{
    if (fd >= 0)
        close (fd);
}

} // namespace brimvax
