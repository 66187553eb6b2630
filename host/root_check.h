// Whether the program runs as root (the real user ID).
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv6 {

// True when the real user ID of the process is 0. A program whose effective
// user ID alone was raised to 0 is not root here.
bool CheckSudo();

// The root check of `command` as a refusal: empty when the process runs as
// root (CheckSudo), otherwise the refusal "The `<command>` command must be
// run as root or via `sudo`". Prints and logs nothing.
Error refuseNonRoot(std::string_view command);

}  // namespace qv6
