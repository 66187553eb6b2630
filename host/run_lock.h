// One run of `install` or `uninstall` at a time on a host.
//
// The lock is an flock(2) on a file under /run/lock, taken without waiting.
// The file is opened without following a symbolic link and only a regular
// file is locked, so nothing planted at that name is opened through. The
// file is left in place when the run ends (removing it would let a third
// run lock a new file while the second still holds the old one); the kernel
// releases the lock when the process ends, however it ends.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qv6 {

inline const std::string kRunLockPath = "/run/lock/qv6-setup.lock";

// Holds the lock for as long as it lives.
class RunLock {
 public:
  explicit RunLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Takes the lock on `path` (created with mode 0600 when missing). Another
// holder gives "<path>: another setup run is in progress"; a link, folder or
// other non-regular file gives "<path>: not a regular file" (a link: the
// open error, "too many levels of symbolic links").
Result<RunLock> acquireRunLock(const std::string& path = kRunLockPath);

// The drivers' use of it: takes the lock and, when that fails, writes the
// refusal to the console and the log. Empty when it could not be taken.
std::optional<RunLock> takeRunLockOrRefuse();

}  // namespace qv6
