/*
 * Compares the real user ID with 0 and turns a mismatch into an error naming the command.
 */
#include "host/root_check.h"

#include <unistd.h>

#include <fmt/format.h>

namespace qv6 {

bool CheckSudo() { return ::getuid() == 0; }

Error refuseNonRoot(std::string_view command) {
  if (CheckSudo()) return {};
  return Error(fmt::format("The `{}` command must be run as root or via `sudo`", command));
}

}  // namespace qv6
