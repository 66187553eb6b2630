/*
 * Wraps descriptor system calls so that failures come back as Error values and new descriptors as
 * owned ones; opens and writes interrupted by a signal are repeated.
 */
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qv6 {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or fd_ would keep a closed number.
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> openFile(const char* path, int flags, unsigned mode) {
  return openAt(AT_FDCWD, path, flags, mode);
}

Result<UniqueFd> openAt(int dirfd, const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  return UniqueFd(fd);
}

Result<Pipe> makePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Error writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write");
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next turn asks for
    // the other 6. An error later on leaves those 4 written.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Error writeAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    // pwrite leaves the descriptor's offset alone, so the position is advanced here by hand.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Asks the open descriptor and not the path, so the answer stays true for this file even if the
// path is replaced meanwhile.
Error requireRegularFile(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error("open " + std::string(path) + ": not a regular file");
  return {};
}

}  // namespace qv6
