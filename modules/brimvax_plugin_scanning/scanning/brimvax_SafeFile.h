#pragma once

// Files that the host keeps beside a cache (the cache itself, the plug-ins' states): read, written
// and moved only as regular files, never through a symbolic link, and replaced whole, so that a
// reader sees the old file or the new one, never a part.

#include <cstddef>
#include <string>

namespace brimvax
{

// The bytes of a file, opened only as a regular file (see openRegularFile in brimvax_Journal.h).
// False, with `why`, when it cannot be read.
bool readRegularFile (const std::string& path, std::string& text, std::string& why);

// Writes `text` to a new temporary file beside `target` (made exclusively, under a name nobody can
// foresee) with `target`'s permission bits, flushes it to disk, renames it over `target` and
// flushes the folder; the folder is created when missing. Refused when `target` is there but not
// a regular file: a link is not replaced. `error` names `what` ("the cache") and `target`.
bool replaceFileWhole (const std::string& target, const std::string& text, const std::string& what, std::string& error);

// Removes the temporary files that replaceFileWhole leaves beside `target` when it is killed
// between writing and renaming (TARGET.tmp- and 16 hexadecimal digits, regular files only), and
// nothing else; only those last changed at least `olderThanSeconds` ago, so that a save still
// under way beside it (one not under the same lock) keeps its own. Returns how many it removed.
size_t removeLeftoverTemporaries (const std::string& target, int olderThanSeconds = 0);

// Moves what is at `path` out of the way, to PATH.corrupt-TIME (a number added when that name is
// taken), so that nothing the user had is lost; says where, or why it could not, for a warning.
std::string moveAside (const std::string& path);

// Creates a folder and its missing parents; on failure says which and why (strerror), naming the
// folder as `what`.
bool createFolders (const std::string& folder, std::string& error, const std::string& what = "the cache folder");

} // namespace brimvax
