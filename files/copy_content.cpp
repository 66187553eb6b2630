#include "files/copy_content.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"

namespace qv6 {
namespace {

constexpr std::size_t kBufferSize = 32 * 1024;

// Plain reads and writes, for files the kernel cannot copy directly.
Error readWriteCopy(int in, int out, const std::string& source, const std::string& destination) {
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", source);
    }
    if (n == 0) return {};
    if (auto err = writeAll(out, buffer.data(), static_cast<std::size_t>(n))) {
      return Error::fromErrno(err.sysErrno(), "write", destination);
    }
  }
}

}  // namespace

Error copyContent(int in, int out, const std::string& source, const std::string& destination) {
  bool copiedAny = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copiedAny = true;
      continue;
    }
    if (n == 0) {
      // Some file systems (procfs, sysfs) report no data to copy_file_range;
      // a first call that copies nothing says nothing about the file.
      if (copiedAny) return {};
      break;
    }
    if (errno == EINTR) continue;
    // Reasons for which a plain copy may still work: different file systems
    // (before Linux 5.3), file systems or filters without the call, and
    // network file systems that answer EIO.
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                             errno == EPERM || errno == EIO;
    if (copiedAny || !unsupported) return Error::fromErrno(errno, "copy_file_range", destination);
    break;
  }
  return readWriteCopy(in, out, source, destination);
}

}  // namespace qv6
