// The one owner of file descriptors in the program.
//
// Every descriptor the program opens lives in a UniqueFd and is opened with
// O_CLOEXEC (or the *_CLOEXEC flag of the call that makes it), so that no
// descriptor leaks into the programs that the setup program starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv6 {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (errors from close are ignored: there is
  // nothing useful to do about them) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// open(2) with O_CLOEXEC added; the error names the operation and the path.
Result<UniqueFd> openFile(const char* path, int flags, unsigned mode = 0);

// openat(2) with O_CLOEXEC added.
Result<UniqueFd> openAt(int dirfd, const char* path, int flags, unsigned mode = 0);

// pipe2(2) with O_CLOEXEC added to `flags`.
Result<Pipe> makePipe(int flags = 0);

// Writes all of `data`, retrying on short writes and EINTR.
Error writeAll(int fd, const void* data, std::size_t size);

// The same at `offset` (pwrite(2)): the descriptor's own offset is neither
// used nor moved, so several threads may write one file.
Error writeAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Refuses an open descriptor that is not a regular file, so that nothing
// planted at `path` (a FIFO, a device, a folder) is written or changed
// through it: "open <path>: not a regular file", or the fstat error.
Error requireRegularFile(int fd, std::string_view path);

}  // namespace qv6
