/*
 * Removes folder trees whole or selectively, lists them and recognises mount roots, descending
 * through open folder descriptors. Each level reads all its names first, then handles them one by
 * one relative to its descriptor. One Walk goes through the whole recursion: it carries the device
 * of the top folder for the mount checks and the first error, while the remaining entries are
 * still handled. The path strings passed along below the top serve the error texts.
 */
#include "files/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "files/path.h"

#ifndef STATX_ATTR_MOUNT_ROOT
// Older system headers lack this flag. Whether the running kernel reports it is a separate
// question, which the mask test in isMountPoint answers.
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace qv6 {
namespace {

// With these flags a link or a file at the name makes the open fail with ELOOP or ENOTDIR, which
// removeFolder relies on to notice that a folder was replaced.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Walk {
  dev_t device;  // the file system of the top folder
  Error first;

  // Keeps the first error and drops later ones, which are often its consequences. When the mount
  // point /x/y stays, EBUSY for /x/y is noted before the ENOTEMPTY that removing /x then gives, so
  // the caller learns the cause.
  void note(Error err) {
    if (!first) first = std::move(err);
  }
};

// Whether the open folder `fd` is the root of a mount of its own: on
// another device, or a mount root of the same device (a bind mount).
bool isMountPoint(int fd, const struct stat& st, dev_t device) {
  // Enough for an ordinary mount. A bind mount of the same device has the same st_dev and needs
  // the statx attribute below.
  if (st.st_dev != device) return true;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return false;
  // The mask tells which attributes the kernel filled in; the attribute bit has a meaning only
  // when its mask bit is set.
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The names in an open folder, "." and ".." left out. They are read whole
// before anything is removed, since removing while reading may skip names.
std::vector<std::string> namesIn(int dirFd, const std::string& dirPath, Walk& walk) {
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and dirFd
  // stays open for the caller's work on the names. The duplicate shares its read position with
  // dirFd: a second listing through the same descriptor would start at the end, so a folder must
  // be opened anew to be listed again.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    walk.note(Error::fromErrno(errno, "fcntl", dirPath));
    return names;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Recorded before the close, which may overwrite errno.
    walk.note(Error::fromErrno(errno, "fdopendir", dirPath));
    (void)::close(copy);
    return names;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call. After a failure the names read so far are still returned and
    // handled.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) walk.note(Error::fromErrno(errno, "readdir", dirPath));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Declared ahead because the recursion is a circle: removeEntry calls removeFolder, which calls
// removeContents, which calls removeEntry for each name.
void removeEntry(int parentFd, const std::string& parentPath, const std::string& name, Walk& walk);

void removeContents(const UniqueFd& dir, const std::string& dirPath, Walk& walk) {
  for (const std::string& name : namesIn(dir.get(), dirPath, walk)) removeEntry(dir.get(), dirPath, name, walk);
}

// Removes a non-folder entry; one that has vanished meanwhile is fine.
void unlinkEntry(int parentFd, const std::string& name, const std::string& path, Walk& walk) {
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    walk.note(Error::fromErrno(errno, "unlinkat", path));
  }
}

// Removes the folder `name` of `parentFd` after its contents. The top
// folder of the walk may itself be a mount point; the walk then stays on
// that file system.
void removeFolder(int parentFd, const std::string& name, const std::string& path, Walk& walk, bool top) {
  auto opened = openAt(parentFd, name.c_str(), kOpenDir);
  if (!opened) {
    const int err = opened.error().sysErrno();
    if (err == ENOENT) return;
    if (err == ELOOP || err == ENOTDIR) {  // replaced by a link or a file meanwhile
      unlinkEntry(parentFd, name, path, walk);
      return;
    }
    // An unreadable folder may still be empty.
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    // Reports why the open failed, saved in err, and not the failed removal, whose errno would
    // only say that the folder is not empty.
    walk.note(Error::fromErrno(err, "openat", path));
    return;
  }
  const UniqueFd dir = std::move(*opened);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    walk.note(Error::fromErrno(errno, "fstat", path));
    return;
  }
  if (top) {
    // Taken from the folder now open, since the one removeTree looked at by path may have been
    // replaced before the open.
    walk.device = st.st_dev;
  } else if (isMountPoint(dir.get(), st, walk.device)) {
    // EBUSY is what the kernel itself answers when a mount point is removed; noting it here leaves
    // the contents of the mount untouched.
    walk.note(Error::fromErrno(EBUSY, "unlinkat", path));
    return;
  }
  removeContents(dir, path, walk);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    walk.note(Error::fromErrno(errno, "unlinkat", path));
  }
}

void removeEntry(int parentFd, const std::string& parentPath, const std::string& name, Walk& walk) {
  // Below "/" the name "a" gives "/a" and not "//a"; below "/x" it gives "/x/a".
  const std::string path = parentPath == "/" ? "/" + name : parentPath + "/" + name;
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) walk.note(Error::fromErrno(errno, "fstatat", path));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    removeFolder(parentFd, name, path, walk, false);
  } else {
    unlinkEntry(parentFd, name, path, walk);
  }
}

// Removes below the open folder `dir` what `existedBefore` does not name;
// `relative` is the folder's path relative to the top of the removal ("" at
// the top).
void removeCreatedIn(const UniqueFd& dir, const std::string& dirPath, const std::string& relative,
                     const ExistedBefore& existedBefore, Walk& walk) {
  // If existedBefore names "data" and "data/db" but not "data/tmp", the walk enters "data",
  // removes "data/tmp" whole and goes on into "data/db". Entries inside "data/tmp" are not asked
  // about, so a recorded entry stays only if the folders above it are recorded too.
  for (const std::string& name : namesIn(dir.get(), dirPath, walk)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = dirPath + "/" + name;
    if (!existedBefore(rel)) {
      removeEntry(dir.get(), dirPath, name, walk);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) walk.note(Error::fromErrno(errno, "fstatat", path));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;  // an earlier file or link stays as it is
    auto opened = openAt(dir.get(), name.c_str(), kOpenDir);
    if (!opened) {
      if (opened.error().sysErrno() != ENOENT) walk.note(opened.error());
      continue;
    }
    struct stat inner {};
    if (::fstat(opened->get(), &inner) != 0) {
      walk.note(Error::fromErrno(errno, "fstat", path));
      continue;
    }
    if (isMountPoint(opened->get(), inner, walk.device)) {
      walk.note(Error(path + ": a mount point, not entered"));
      continue;
    }
    removeCreatedIn(*opened, path, rel, existedBefore, walk);
  }
}

void listIn(const UniqueFd& dir, const std::string& dirPath, const std::string& relative,
            std::vector<std::string>& out, Walk& walk) {
  for (const std::string& name : namesIn(dir.get(), dirPath, walk)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = dirPath + "/" + name;
    // Listed before its status is read, so a mount point or an entry that vanishes meanwhile is in
    // the list too.
    out.push_back(rel);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) walk.note(Error::fromErrno(errno, "fstatat", path));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto opened = openAt(dir.get(), name.c_str(), kOpenDir);
    if (!opened) {
      walk.note(opened.error());
      continue;
    }
    struct stat inner {};
    if (::fstat(opened->get(), &inner) != 0) {
      walk.note(Error::fromErrno(errno, "fstat", path));
      continue;
    }
    if (isMountPoint(opened->get(), inner, walk.device)) continue;
    listIn(*opened, path, rel, out, walk);
  }
}

}  // namespace

Result<std::vector<std::string>> listBelow(const std::string& rawPath) {
  const std::string path(trimTrailingSlashes(rawPath));
  auto opened = openFile(path.c_str(), kOpenDir);
  if (!opened) return opened.error();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Error::fromErrno(errno, "fstat", path);
  Walk walk{st.st_dev, {}};
  std::vector<std::string> out;
  listIn(*opened, path, "", out, walk);
  // A listing with a gap is not handed out: a caller could take an entry left out for one that
  // does not exist.
  if (walk.first) return walk.first;
  // The sort compares whole paths, so entries of a folder need not follow it directly: "data-x"
  // comes between "data" and "data/db", as '-' is below '/'.
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool> isMountRoot(const std::string& rawPath) {
  const std::string path(trimTrailingSlashes(rawPath));
  auto opened = openFile(path.c_str(), kOpenDir);
  if (!opened) return opened.error();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Error::fromErrno(errno, "fstat", path);
  struct stat parent {};
  // The parent is reached through the open folder and not by cutting the path, so it is the parent
  // of the very folder examined. At "/" the parent is the folder itself, and the mount attribute
  // alone decides.
  if (::fstatat(opened->get(), "..", &parent, 0) != 0) return Error::fromErrno(errno, "fstatat", path + "/..");
  return isMountPoint(opened->get(), st, parent.st_dev);
}

Error removeCreatedBelow(const std::string& rawPath, const ExistedBefore& existedBefore) {
  const std::string path(trimTrailingSlashes(rawPath));
  auto opened = openFile(path.c_str(), kOpenDir);
  // Only a missing folder is success; a link or a file at the path fails the open and is returned
  // as an error.
  if (!opened) return opened.error().sysErrno() == ENOENT ? Error() : opened.error();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Error::fromErrno(errno, "fstat", path);
  Walk walk{st.st_dev, {}};
  removeCreatedIn(*opened, path, "", existedBefore, walk);
  return walk.first;
}

Error removeTree(const std::string& rawPath) {
  // A trailing slash would make the kernel follow a link at the top, and its target would be
  // examined instead of the link.
  const std::string path(trimTrailingSlashes(rawPath));

  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno, "fstatat", path);
  }
  Walk walk{st.st_dev, {}};
  if (!S_ISDIR(st.st_mode)) {
    unlinkEntry(AT_FDCWD, path, path, walk);
    return walk.first;
  }
  removeFolder(AT_FDCWD, path, path, walk, true);
  return walk.first;
}

}  // namespace qv6
