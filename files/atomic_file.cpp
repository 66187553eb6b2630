/*
 * Replaces a file by writing a temporary beside it and renaming that over the name. The text
 * overload only wraps its content in a filler and calls the other, which does the work. openFolder
 * runs first, and its descriptor then serves checkTarget, the exclusive create, the rename, the
 * removal and the last fsync, so they act on the same folder even if its path is changed
 * meanwhile. One err carries the first failure past the remaining steps to the cleanup.
 */
#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "files/path.h"
#include "files/trusted.h"

namespace qv6 {
namespace {

// Makes `folder` when it is missing, and makes its new entry in the parent
// durable too: the file renamed into it is only as durable as the folder.
Error makeFolderDurably(const std::string& folder, unsigned mode) {
  if (::mkdir(folder.c_str(), mode) != 0) {
    // An entry that exists passes with its mode unchanged; whether it is a folder is settled by
    // O_DIRECTORY in openFolder.
    if (errno == EEXIST) return {};
    return Error::fromErrno(errno, "mkdir", folder);
  }
  // Exactly `mode`, whatever the umask took away.
  if (auto made = openFile(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW); !made) {
    return made.error();
  } else if (::fchmod(made->get(), mode) != 0) {
    return Error::fromErrno(errno, "chmod", folder);
  }
  const std::string parent = parentPath(folder);
  auto up = openFile(parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (!up) return up.error();
  if (::fsync(up->get()) != 0) return Error::fromErrno(errno, "fsync", parent);
  return {};
}

Result<UniqueFd> openFolder(const std::string& folder, const AtomicWriteOptions& options) {
  if (options.makeFolder) {
    if (auto err = makeFolderDurably(folder, *options.makeFolder)) return err;
  }
  auto dir = openFile(folder.c_str(), O_RDONLY | O_DIRECTORY | (options.folderNoFollow ? O_NOFOLLOW : 0));
  if (dir && options.trustedOnly) {
    if (auto err = requireTrusted(dir->get(), folder)) return err;
  }
  return dir;
}

// Refuses anything at the name that is not a regular file (or, when asked,
// a file that is not trusted).
Error checkTarget(int dirFd, const std::string& name, const std::string& path, bool trustedOnly) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so requireRegularFile
  // gets to see it.
  auto file = openAt(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    const int err = file.error().sysErrno();
    return err == ENOENT ? Error() : Error::fromErrno(err, "open", path);
  }
  if (auto err = requireRegularFile(file->get(), path)) return err;
  return trustedOnly ? requireTrusted(file->get(), path) : Error();
}

}  // namespace

Error writeFileAtomic(const std::string& folder, std::string_view name, const FileFiller& fill,
                      const AtomicWriteOptions& options) {
  const std::string target(name);
  const std::string targetPath = joinPath(folder, target);
  auto dir = openFolder(folder, options);
  if (!dir) return dir.error();
  if (options.refuseNonRegular) {
    if (auto err = checkTarget(dir->get(), target, targetPath, options.trustedOnly)) return err;
  }

  // The pid separates processes and the counter the threads and calls within one; a name left by
  // an earlier process with the same pid gives EEXIST, and the next number is tried.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  Result<UniqueFd> file = Error("no temporary name");
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = fmt::format(".{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
    file = openAt(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
    if (file || file.error().sysErrno() != EEXIST) break;
  }
  const std::string temporaryPath = joinPath(folder, temporary);
  if (!file) return Error::fromErrno(file.error().sysErrno(), "open", temporaryPath);

  Error err;
  if (::fchmod(file->get(), options.mode) != 0) err = Error::fromErrno(errno, "chmod", temporaryPath);
  if (!err) err = fill(file->get(), temporaryPath);
  if (!err && ::fsync(file->get()) != 0) err = Error::fromErrno(errno, "fsync", temporaryPath);
  // Closed even after a failure, though its own error counts only when none came before; release()
  // keeps the UniqueFd from closing the descriptor a second time.
  if (::close(file->release()) != 0 && !err) err = Error::fromErrno(errno, "close", temporaryPath);
  if (!err && ::renameat(dir->get(), temporary.c_str(), dir->get(), target.c_str()) != 0) {
    err = Error::fromErrno(errno, "rename", targetPath);
  }
  if (err) {
    (void)::unlinkat(dir->get(), temporary.c_str(), 0);
    return err;
  }
  // The new content is already at the name here, so a failure means only that the rename may not
  // survive a power cut.
  if (::fsync(dir->get()) != 0) return Error::fromErrno(errno, "fsync", folder);
  return {};
}

Error writeFileAtomic(const std::string& folder, std::string_view name, std::string_view content,
                      const AtomicWriteOptions& options) {
  return writeFileAtomic(
      folder, name,
      [content](int fd, const std::string& path) -> Error {
        if (auto err = writeAll(fd, content.data(), content.size())) {
          return Error::fromErrno(err.sysErrno(), "write", path);
        }
        return {};
      },
      options);
}

}  // namespace qv6
