// Text a plug-in controls, as people see it: escape sequences, control characters and invisible or
// bidirectional format characters shown as escapes on the terminal, the reason free of them, the
// JSON keeping the plug-in's own text.

#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

namespace
{

struct VisibleCase
{
    const char* what;
    std::string text;
    std::string shown;
    std::string shownKeepingLines;   // the same as `shown` when empty
};

TEST (VisibleText, ShowsWhatWouldHideOrRewriteTheText)
{
    const VisibleCase cases[] {
        { "plain text", "Tape \xc3\x89" "cho 2.0 (x64)", "Tape \xc3\x89" "cho 2.0 (x64)", "" },
        { "a tab stays", "a\tb", "a\tb", "" },
        { "a backslash stays", "C:\\Plug-Ins", "C:\\Plug-Ins", "" },
        { "window title", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", "" },
        { "clear screen and colour", "\x1b[2J\x1b[31mred\x1b[0m", "\\x1b[2J\\x1b[31mred\\x1b[0m", "" },
        { "line breaks", "one\r\ntwo\n", "one\\r\\ntwo\\n", "one\\r\ntwo\n" },
        { "NUL and DEL", std::string ("a\0b\x7f", 4), "a\\x00b\\x7f", "" },
        { "C1 control (CSI)", "\xc2\x9b" "2J", "\\u009b2J", "" },
        { "right-to-left override", "txt.exe\xe2\x80\xae" "fdp.", "txt.exe\\u202efdp.", "" },
        { "zero-width characters and marks", "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f" "b",
          "a\\u200b\\u200c\\u200d\\u200e\\u200fb", "" },
        { "bidirectional isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069", "" },
        { "embeddings and pops", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d", "" },
        { "Arabic letter mark, soft hyphen, word joiner, BOM", "\xd8\x9c\xc2\xad\xe2\x81\xa0\xef\xbb\xbf", "\\u061c\\u00ad\\u2060\\ufeff", "" },
        { "line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029", "" },
        { "a tag character", "\xf3\xa0\x80\x81", "\\U000e0001", "" },
        { "letters of other scripts and emoji stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb9",
          "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb9", "" },
        { "not UTF-8", "a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd", "" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (brimvax::visibleText (c.text), c.shown) << c.what;
        EXPECT_EQ (brimvax::visibleText (c.text, true), c.shownKeepingLines.empty() ? c.shown : c.shownKeepingLines) << c.what;
    }
}

bool hasHiddenCharacters (const std::string& text)
{
    for (const auto* hidden : { "\x1b", "\r", "\x07", "\xe2\x80\xae", "\xe2\x80\x8b", "\xc2\x9b" })
        if (text.find (hidden) != std::string::npos)
            return true;

    return false;
}

TEST (VisibleText, TheSummaryAndTheReasonShowItAsEscapesAndTheJsonKeepsThePlugInsText)
{
    Library library;
    library.add ("HiddenText");
    library.add ("TapeEcho");
    const auto outcome = library.scan ({ "--verbose" });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    // The fixture does what it is for: the JSON keeps what it printed and threw, as it was.
    const auto result = resultOf (outcome);
    ASSERT_EQ (result["failures"].array.size(), 1u) << outcome.out;
    const auto& failure = result["failures"].array[0];
    EXPECT_NE (failure["output"]["stdout"].string.find ("\x1b]0;pwned title\x07\x1b[2J"), std::string::npos) << outcome.out;
    EXPECT_NE (failure["output"]["stderr"].string.find ("\xe2\x80\xae" "desrever"), std::string::npos) << outcome.out;
    EXPECT_NE (failure["output"]["stderr"].string.find ("txt.exe\xe2\x80\xae" "fdp.\xe2\x80\x8b"), std::string::npos) << outcome.out;

    // The reason itself hides nothing, in the JSON as in the cache.
    EXPECT_FALSE (hasHiddenCharacters (failure["detail"].string)) << failure["detail"].string;
    EXPECT_NE (failure["detail"].string.find ("txt.exe\\u202efdp."), std::string::npos) << failure["detail"].string;
    EXPECT_FALSE (hasHiddenCharacters (readFile (library.cache).substr (readFile (library.cache).find ("<FAILURES>"))));

    // The JSON's bytes: those characters as JSON escapes, the same text to a parser.
    EXPECT_FALSE (hasHiddenCharacters (outcome.out));
    EXPECT_NE (outcome.out.find ("\\u202e"), std::string::npos);

    // The terminal's summary, with what it printed: every one of them shown, none acting.
    EXPECT_FALSE (hasHiddenCharacters (outcome.err)) << outcome.err;
    EXPECT_NE (outcome.err.find ("\\x1b]0;pwned title\\x07\\x1b[2J\\x1b[H\\x1b[1;31mred\\x1b[0m over\\rwritten \\u202edesrever"), std::string::npos)
        << outcome.err;
    EXPECT_NE (outcome.err.find ("txt.exe\\u202efdp."), std::string::npos) << outcome.err;
}

TEST (VisibleText, TheProgressLineAndTheSummaryShowABundleNameAsEscapes)
{
    Library library;
    library.add ("Hang", "Echo\x1b[2J\xe2\x80\xae" "Name");
    const auto run = runOnTerminal ({ "--timeout", "1", "--cache", library.cache.string(), "--scanner", SCANNER_PATH, library.folder.string() }, 200);
    EXPECT_EQ (run.status, 0) << run.screen;
    EXPECT_NE (run.screen.find ("Echo\\x1b[2J\\u202eName"), std::string::npos) << run.screen;
    EXPECT_EQ (run.screen.find ("\xe2\x80\xae"), std::string::npos) << run.screen;
    EXPECT_EQ (run.screen.find ("\x1b[2J"), std::string::npos) << run.screen;
}

} // namespace
