// File helpers shared by the stand-in server programs.
//
// Everything the stand-ins write (unit files, keys, certificates, state
// files) goes through writeFileAtomic: a temporary file in the target folder,
// its exact mode set with fchmod, then rename(), so that a reader never sees
// half a key and a key is never readable by others, not even for a moment.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace qv6::standin {

// Absolute path of the running executable (from /proc/self/exe).
Result<std::string> programPath();

// Folder of the running executable.
Result<std::string> programFolder();

// Replaces `path` with `content`, mode exactly `mode` (independent of the
// umask). Fails with the system's error; the temporary file is removed then.
Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Whole content of a regular file of at most `limit` bytes.
Result<std::string> readTextFile(const std::string& path, std::size_t limit = std::size_t{1} << 20);

// Makes `path` and every missing parent (parents 0755 reduced by the umask);
// the last folder gets exactly `mode`. An existing folder is no failure, and
// its mode is left alone.
Error makeFolders(const std::string& path, mode_t mode);

bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

// Lexically normalised `base`/`relative`; `relative` when it is absolute.
std::string joinPath(const std::string& base, const std::string& relative);

// The folder part of `path` ("/a/b/c" gives "/a/b"; "c" gives ".").
std::string parentFolder(const std::string& path);

// Absolute, lexically normalised form of `path` against the working folder.
std::string absolutePath(const std::string& path);

}  // namespace qv6::standin
