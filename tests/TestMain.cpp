// The main of the test programs: each runs with this machine's plug-in folders hidden
// (StandardFolders.h), so that what is installed here changes no result.

#include "StandardFolders.h"

#include <gtest/gtest.h>

#include <cstdio>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    if (const auto reason = hideStandardPluginFolders(); ! reason.empty())
        std::fprintf (stderr, "note: this machine's plug-in folders are not hidden from the tests (%s)\n", reason.c_str());

    return RUN_ALL_TESTS();
}
