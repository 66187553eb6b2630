// Passwords handed to the program without a command line or an environment
// that other users could read: a file only root may read, or one line of
// standard input.
#pragma once

#include <string>

#include "base/error.h"

namespace qv6 {

// The secret in the file at `path`: a regular file of at most 4 KiB, not
// behind a link, owned by the running user and closed to group and others
// (files/trusted.h). One line: a single line end at its end is dropped;
// an empty secret, a second line or another control character is refused.
Result<std::string> readSecretFile(const std::string& path);

// The same from one line of the open descriptor `fd` (standard input),
// read up to its line end; `what` names it in errors.
Result<std::string> readSecretLine(int fd, const std::string& what);

}  // namespace qv6
