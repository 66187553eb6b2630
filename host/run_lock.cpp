#include "host/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "console/console.h"
#include "logger/logger.h"

namespace qv6 {

Result<RunLock> acquireRunLock(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Error(path + ": another setup run is in progress");
    return Error::fromErrno(errno, "flock", path);
  }
  return RunLock(std::move(*fd));
}

std::optional<RunLock> takeRunLockOrRefuse() {
  logger::Debug("Taking the setup lock {}", kRunLockPath);
  auto lock = acquireRunLock();
  if (lock) return std::move(*lock);
  logger::Error("Could not take the setup lock, setup cannot continue: {}", lock.error().text());
  console::printLine({console::kStop, "Could not take the setup lock, setup cannot continue:", lock.error().text()});
  return std::nullopt;
}

}  // namespace qv6
