#include "standins/files.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace qv6::standin {

namespace fs = std::filesystem;

Result<std::string> programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::fromErrno(errno, "readlink", "/proc/self/exe");
  // readlink adds no terminating NUL, so the returned length alone marks the end.
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> programFolder() {
  auto exe = programPath();
  if (!exe) return exe.error();
  return parentFolder(*exe);
}

Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary file sits beside the target because rename() cannot cross file systems. mkostemp
  // overwrites the X's in place, so tmp afterwards holds the real name.
  std::string tmp = path + ".tmp.XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Error::fromErrno(errno, "create", tmp);
  UniqueFd fd(raw);
  Error err;
  // mkostemp creates the file with 0600; the wanted mode is set before the first byte of content
  // is written.
  if (::fchmod(fd.get(), mode) != 0) err = Error::fromErrno(errno, "chmod", tmp);
  if (!err) err = writeAll(fd.get(), content.data(), content.size());
  // Flushing before the rename keeps a crash from leaving path naming a file whose content never
  // reached the disk.
  if (!err && ::fsync(fd.get()) != 0) err = Error::fromErrno(errno, "fsync", tmp);
  fd.reset();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::fromErrno(errno, "rename", path);
  if (err) (void)::unlink(tmp.c_str());
  return err;
}

Result<std::string> readTextFile(const std::string& path, std::size_t limit) {
  auto fd = openFile(path.c_str(), O_RDONLY);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked while reading rather than from st_size, so a file that grows meanwhile is still
    // bounded. Exactly limit bytes pass.
    if (text.size() > limit) return Error("read " + path + ": file too large");
  }
  return text;
}

Error makeFolders(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return {};
  std::string parent = parentFolder(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = makeFolders(parent, 0755)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may create the folder between the check above and mkdir; that counts as
    // success.
    if (errno == EEXIST && isDirectory(path)) return {};
    return Error::fromErrno(errno, "mkdir", path);
  }
  // mkdir's mode is reduced by the umask: with 022, 0775 would end up as 0755.
  if (::chmod(path.c_str(), mode) != 0) return Error::fromErrno(errno, "chmod", path);
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(const std::string& base, const std::string& relative) {
  fs::path rel(relative);
  if (rel.is_absolute()) return rel.lexically_normal().string();
  // ".." is resolved in the text alone: "/srv/db" with "../conf" gives "/srv/conf", even if db is
  // a symbolic link to elsewhere.
  return (fs::path(base) / rel).lexically_normal().string();
}

// The root is its own parent, "/" giving "/", so code that climbs needs a stop for it, as
// makeFolders has.
std::string parentFolder(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.has_filename()) {
    fs::path parent = p.parent_path();
    return parent.empty() ? "." : parent.string();
  }
  // "a/b/" names the folder b: its parent is a.
  fs::path parent = p.parent_path().parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string absolutePath(const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return p.lexically_normal().string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a readable working folder the result stays relative, and the caller gets no error.
  if (ec) return p.lexically_normal().string();
  return (cwd / p).lexically_normal().string();
}

}  // namespace qv6::standin
