#pragma once

// While one exists, what the process writes through the C library's `stderr` still reaches
// standard error, and the first line that begins with "error: " is kept (bounded). Serd, the
// Turtle reader inside lilv, writes its parse errors there and nowhere else ("error: FILE:LINE:COL:
// message"), and this lilv has no log feature for them: so the error of the bundle being read is
// taken from that stream. Nothing but the C library's stream is replaced; file descriptor 2 stays.

#include <cstdio>
#include <string>

class StandardErrorCapture
{
public:
    StandardErrorCapture();
    ~StandardErrorCapture();

    StandardErrorCapture (const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator= (const StandardErrorCapture&) = delete;

    // The text after "error: " of the first such line written so far, without its line end, at
    // most `longestError` bytes; empty when there was none.
    std::string firstError();

    static constexpr size_t longestError = 1024;

private:
    void take (const char* data, size_t size);
    void endLine();

    FILE* original = nullptr;
    FILE* replacement = nullptr;
    std::string line, first;
    bool haveFirst = false;
};
