/*
 * Opens a file, checks the descriptor it got and only then reads it block by block into one
 * string. The checks and the reads share that descriptor, so a rename at the path in between
 * cannot swap in another file. Absence is a value here, an empty optional, while other failures
 * are an Error.
 */
#include "files/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "files/trusted.h"

namespace qv6 {

Result<std::optional<std::string>> readFileAt(int dirFd, std::string_view name, std::string_view path,
                                              const ReadOptions& options) {
  auto file = openAt(dirFd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    const int err = file.error().sysErrno();
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return Error::fromErrno(err, "open", path);
  }
  if (auto err = requireRegularFile(file->get(), path)) return err;
  if (options.secretOnly) {
    if (auto err = requireSecret(file->get(), path)) return err;
  } else if (options.trustedOnly) {
    if (auto err = requireTrusted(file->get(), path)) return err;
  }
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) break;
    // Tested before the append, so content never exceeds maxSize: with a limit of 4096, a file of
    // 4096 bytes passes and one of 4097 fails.
    if (content.size() + static_cast<std::size_t>(n) > options.maxSize) return Error::fromErrno(EFBIG, "read", path);
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Result<std::optional<std::string>> readFile(const std::string& path, const ReadOptions& options) {
  return readFileAt(AT_FDCWD, path, path, options);
}

}  // namespace qv6
