#include "deploy/copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "files/copy_content.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Runs a function when the scope is left, on every way out.
template <class F>
struct OnExit {
  F run;
  ~OnExit() { run(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

CloseFunction g_close = ::close;

}  // namespace

CloseFunction replaceCloseForTesting(CloseFunction close) { return std::exchange(g_close, close); }

Result<UniqueFd> createDestination(const std::string& path, unsigned mode, bool* created) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  // An exclusive create never follows a link either: anything at the name,
  // a link included, makes it fail with EEXIST and the plain open decides.
  // A new file is made without group or other bits, so that none of its
  // content is ever open to more users than its mode allows.
  auto fd = openFile(path.c_str(), kFlags | O_EXCL, 0600);
  const bool made = fd.ok();
  if (!fd && fd.error().sysErrno() == EEXIST) fd = openFile(path.c_str(), kFlags | O_TRUNC, 0600);
  if (!fd) return fd.error();
  if (created != nullptr) *created = made;
  if (!made) {
    if (auto err = requireRegularFile(fd->get(), path)) return err;
  }
  // The mode is set, not requested: the umask does not reduce it, and an
  // existing file loses whatever bits it was given by hand.
  if (::fchmod(fd->get(), mode) != 0) return Error::fromErrno(errno, "chmod", path);
  return fd;
}

Error closeWrittenFile(UniqueFd& fd, const std::string& path) {
  if (!fd) return {};
  if (g_close(fd.release()) != 0) return Error::fromErrno(errno, "close", path);
  return {};
}

Error makeDirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Error::fromErrno(ENOENT, "mkdir", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(ENOTDIR, "mkdir", path);
  }
  // Make the parent first.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string::size_type slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    // Someone else may have made it meanwhile; a folder is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(saved, "mkdir", path);
  }
  // The folder made here gets exactly `mode`, whatever the umask took away.
  auto made = openFile(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!made) return made.error();
  if (::fchmod(made->get(), mode) != 0) return Error::fromErrno(errno, "chmod", path);
  return {};
}

bool localDirExists(const std::string& path) {
  logger::Trace("+localDirExists({})", path);
  OnExit done{[&] { logger::Trace("-localDirExists({})", path); }};
  if (path.empty()) {
    logger::Trace("localDirExists({}) => false (empty directory name)", path);
    return false;
  }
  if (path == ".") {
    logger::Trace("localDirExists({}) => true (. dir always exists)", path);
    return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger::Trace("localDirExists({}) => false (stat)", path);
    return false;
  }
  const bool isDir = S_ISDIR(st.st_mode);
  logger::Trace("localDirExists({}) => {}", path, isDir);
  return isDir;
}

bool localFileExists(const std::string& path) {
  logger::Trace("+localFileExists({})", path);
  OnExit done{[&] { logger::Trace("-localFileExists({})", path); }};
  if (path.empty()) {
    logger::Trace("localFileExists({}) => false (empty file name)", path);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger::Trace("localFileExists({}) => false (stat)", path);
    return false;
  }
  const bool isFile = !S_ISDIR(st.st_mode);
  logger::Trace("localFileExists({}) => {}", path, isFile);
  return isFile;
}

bool pathOccupied(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Error copyLocalFile(const std::string& source, const std::string& destination) {
  logger::Trace("+copyLocalFile({}, {})", source, destination);
  OnExit done{[&] { logger::Trace("-copyLocalFile({}, {})", source, destination); }};

  auto in = openFile(source.c_str(), O_RDONLY);
  if (!in) return in.error();

  struct stat from {};
  struct stat to {};
  if (::fstat(in->get(), &from) == 0 && ::stat(destination.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    return Error(fmt::format("copy {} to {}: source and destination are the same file", source, destination));
  }

  auto out = createDestination(destination);
  if (!out) return out.error();
  if (auto err = copyContent(in->get(), out->get(), source, destination)) return err;
  return closeWrittenFile(*out, destination);
}

}  // namespace qv6
