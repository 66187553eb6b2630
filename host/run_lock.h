// One run of `install` or `uninstall` at a time on a host.
//
// The lock is an flock(2) on /run/qv6-setup.lock, taken without waiting.
// /run is writable by root alone (unlike the world-writable /run/lock), so no
// other user can create, and then hold, a file at that name. The file is
// opened without following a symbolic link and only a regular file owned by
// the running user is locked, so nothing planted there is opened through. The
// file is left in place when the run ends (removing it would let a third
// run lock a new file while the second still holds the old one); the kernel
// releases the lock when the process ends, however it ends.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qv6 {

inline const std::string kRunLockPath = "/run/qv6-setup.lock";

// Holds the lock for as long as it lives.
class RunLock {
 public:
  explicit RunLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Takes the lock on `path` (created with mode 0600 when missing). Another
// holder gives "<path>: another setup run is in progress"; anything else at
// the path names what it is: "<path>: a symbolic link is in the lock's
// place, not a regular file; remove it" (a folder, a FIFO, a socket, a
// device), "<path>: owned by user N, not by the user running setup; remove
// it".
Result<RunLock> acquireRunLock(const std::string& path = kRunLockPath);

// True while another process holds the lock on `path`. Probed with a
// shared, non-waiting flock on an existing regular file only: nothing is
// created, and a run that starts later is not held up.
bool runLockHeldElsewhere(const std::string& path = kRunLockPath);

}  // namespace qv6
