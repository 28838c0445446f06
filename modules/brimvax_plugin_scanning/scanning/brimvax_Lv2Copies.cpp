/*
 * Picks which of several copies of one LV2 plug-in a host loads, and words why the others are
 * passed over. Versions become (minor, micro) pairs compared in that order. Ties fall to a read
 * order built from path strings alone, without touching the filesystem.
 */
#include "brimvax_Lv2Copies.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace brimvax
{

namespace
{

bool isNumber (const std::string& text)
{
    // Fewer than ten digits keeps atol within a 32-bit long: at most 999999999.
    return ! text.empty() && text.size() < 10 && text.find_first_not_of ("0123456789") == std::string::npos;
}

std::string folderOf (const std::string& bundle)
{
    auto end = bundle.size();

    while (end > 1 && bundle[end - 1] == '/')
        --end;

    // Trailing slashes are stripped first, so "/lv2/a.lv2/" and "/lv2/a.lv2" both give "/lv2". A
    // path with no slash gives an empty folder.
    const auto slash = bundle.find_last_of ('/', end - 1);
    return slash == std::string::npos ? std::string() : bundle.substr (0, slash == 0 ? 1 : slash);
}

bool within (const std::string& bundle, const std::string& folder)
{
    auto base = folder;

    while (base.size() > 1 && base.back() == '/')
        base.pop_back();

    // Matches at any depth under the folder, but only at a path boundary: "/usr/lib/lv2x" is not
    // within "/usr/lib/lv2".
    return bundle.size() > base.size() && bundle.compare (0, base.size(), base) == 0 && (base == "/" || bundle[base.size()] == '/');
}

} // namespace

std::pair<long, long> lv2VersionOf (const std::string& version)
{
    const auto dot = version.find ('.');

    // There must be one dot with digits on each side: "2.10" gives (2, 10), while "2", "1.2.3" and
    // "" give (0, 0).
    if (dot == std::string::npos || ! isNumber (version.substr (0, dot)) || ! isNumber (version.substr (dot + 1)))
        return { 0, 0 };

    return { std::atol (version.substr (0, dot).c_str()), std::atol (version.substr (dot + 1).c_str()) };
}

size_t copyHostsLoad (const std::vector<Lv2Copy>& copies, const std::vector<std::string>& defaultFolders)
{
    // The order the format reads them in: a default folder's first, then by the folder that holds
    // the bundle, then (lilv reads a folder in directory order, which no path tells) by the bundle.
    const auto readOrder = [&] (const Lv2Copy& c)
    {
        const bool inDefault = std::any_of (defaultFolders.begin(), defaultFolders.end(), [&] (const std::string& f) { return within (c.bundle, f); });
        return std::make_tuple (! inDefault, folderOf (c.bundle), c.bundle);
    };

    size_t loaded = 0;

    for (size_t i = 1; i < copies.size(); ++i)
    {
        const auto version = lv2VersionOf (copies[i].version), best = lv2VersionOf (copies[loaded].version);

        // (1, 9) is below (2, 0). On a version tie, the copy first in read order wins, and an
        // equal read order keeps the earlier index.
        if (version > best || (version == best && readOrder (copies[i]) < readOrder (copies[loaded])))
            loaded = i;
    }

    return loaded;
}

std::string copyReason (const Lv2Copy& loaded, const Lv2Copy& other)
{
    return "the same plug-in as " + loaded.bundle + ", which hosts load: "
           + (lv2VersionOf (other.version) < lv2VersionOf (loaded.version) ? "it is a newer version" : "it comes first in the folders they read");
}

} // namespace brimvax
