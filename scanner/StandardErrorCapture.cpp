#include "StandardErrorCapture.h"

#include <cerrno>
#include <unistd.h>

namespace
{

// Everything goes on to the real standard error as it comes, so that nothing written there (a
// dynamic manifest's own messages included) is lost or held back.
void writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return;

        data += written;
        size -= (size_t) written;
    }
}

} // namespace

StandardErrorCapture::StandardErrorCapture()
{
   #if defined (__GLIBC__)
    // The C library's own way to make a stream of a function: glibc lets `stderr` be assigned.
    cookie_io_functions_t functions {};
    functions.write = [] (void* self, const char* data, size_t size) -> ssize_t
    {
        static_cast<StandardErrorCapture*> (self)->take (data, size);
        return (ssize_t) size;
    };

    replacement = fopencookie (this, "w", functions);

    if (replacement != nullptr)
    {
        setvbuf (replacement, nullptr, _IONBF, 0);
        std::fflush (stderr);
        original = stderr;
        stderr = replacement;
    }
   #endif
}

StandardErrorCapture::~StandardErrorCapture()
{
    if (replacement == nullptr)
        return;

    stderr = original;
    std::fclose (replacement);
}

void StandardErrorCapture::take (const char* data, size_t size)
{
    writeAll (fileno (original), data, size);

    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\n')
            endLine();
        else if (line.size() < longestError + 7)
            line += data[i];
    }
}

void StandardErrorCapture::endLine()
{
    static constexpr std::string_view prefix = "error: ";

    if (! haveFirst && line.compare (0, prefix.size(), prefix) == 0)
    {
        first = line.substr (prefix.size(), longestError);

        // A cut line loses its last character whole, so that what is kept is still UTF-8.
        if (line.size() > prefix.size() + longestError)
        {
            while (! first.empty() && ((unsigned char) first.back() & 0xc0) == 0x80)
                first.pop_back();

            if (! first.empty() && (unsigned char) first.back() >= 0xc0)
                first.pop_back();
        }

        while (! first.empty() && (first.back() == '\r' || first.back() == ' '))
            first.pop_back();

        haveFirst = true;
    }

    line.clear();
}

std::string StandardErrorCapture::firstError()
{
    if (! line.empty())
        endLine();

    return first;
}
