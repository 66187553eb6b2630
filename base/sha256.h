// SHA-256 digests (OpenSSL libcrypto), as lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6 {

// The digest of `data`.
std::string sha256Hex(std::string_view data);

// The digest of what remains to be read from `fd` (read to its end with
// read(2) in bounded chunks). `path` names the file in the error:
// "read <path>: <reason>".
Result<std::string> sha256OfFd(int fd, std::string_view path);

}  // namespace qv6
