#include "host/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

namespace qv6 {

namespace {

// What a file type is, for the refusal of anything but a regular file.
std::string_view kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

Error notRegular(const std::string& path, mode_t mode) {
  return Error(fmt::format("{}: {} is in the lock's place, not a regular file; remove it", path, kindOf(mode)));
}

}  // namespace

Result<RunLock> acquireRunLock(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) {
    // A link, a folder or a socket fails the open: name what is there.
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return notRegular(path, st.st_mode);
    }
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  // Only root can create a file in /run; one owned by another user was put
  // there some other way and is not trusted.
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{}: owned by user {}, not by the user running setup; remove it", path, st.st_uid));
  }
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Error(path + ": another setup run is in progress");
    return Error::fromErrno(errno, "flock", path);
  }
  return RunLock(std::move(*fd));
}

bool runLockHeldElsewhere(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd || requireRegularFile(fd->get(), path)) return false;
  return ::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace qv6
