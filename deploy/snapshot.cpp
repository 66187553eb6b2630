/*
 * Copies chosen entries of an installation and its unit files into one folder below the root, and
 * puts them back later. takeSnapshot() clears that folder, then takeAll() sends each source
 * through takeEntry() to one shared Taker, which recurses over open folder descriptors and tallies
 * what it copied. The inode of each copied path is recorded, and restoreSnapshot() compares it
 * with the live one to tell whether a copy was already renamed in. Unit files get no such record:
 * restoreUnitFiles() compares their content and writes it anew. snapshotRoom() copies nothing; it
 * adds up the sizes and refuses mount points, so it belongs before the snapshot.
 */
#include "deploy/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "deploy/staged_tree.h"
#include "files/atomic_file.h"
#include "files/copy_content.h"
#include "files/path.h"
#include "files/read_file.h"
#include "files/remove_tree.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Added to the path of the snapshot copy, not of the live entry, so for data/db the replaced
// folder waits as data/db.qv6-old inside the snapshot folder.
constexpr const char* kAsideSuffix = ".qv6-old";
// Unit files land here flat, under their base names. Two units with the same base name would meet
// in one place, and the second copy would fail on O_EXCL.
constexpr const char* kUnitsFolder = "units";
constexpr std::uint64_t kBlock = 4096;
// O_NOFOLLOW guards just the last component of a path. That is why the tree walks below open each
// level by its bare name, relative to the descriptor of its parent.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr unsigned kUnitFileMode = 0644;

std::string snapshotFolder(const std::string& root) { return stagedTreePath(root, layout::kSnapshotFolder); }

// Without a slash, find_last_of() gives npos, and npos + 1 wraps to 0, so the whole string comes
// back. A path ending in a slash gives an empty name.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Rounds up to a multiple of kBlock: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
std::uint64_t wholeBlocks(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// The inode at `path` (never following a link); 0 when nothing is there.
Result<std::uint64_t> inodeAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_ino);
  // 0 stands for a missing name alone. Other failures, such as a parent that is not a folder
  // (ENOTDIR), are passed on as errors.
  if (errno == ENOENT) return std::uint64_t{0};
  return Error::fromErrno(errno, "lstat", path);
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno(errno, "rename", from);
  return {};
}

// The names in the open folder `dirFd`, "." and ".." left out, sorted.
Result<std::vector<std::string>> namesIn(int dirFd, const std::string& path) {
  // closedir() closes the descriptor given to fdopendir(), so the stream gets a duplicate and the
  // caller keeps `dirFd`. The two share one read position: listing the same `dirFd` a second time
  // would start at the end unless it is rewound.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error::fromErrno(errno, "fcntl", path);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Built before the close, which may change errno.
    Error err = Error::fromErrno(errno, "fdopendir", path);
    (void)::close(copy);
    return err;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on an error. Only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Error::fromErrno(errno, "readdir", path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The folder at `path`, opened without following a link at its own name;
// nullopt when it does not exist.
Result<std::optional<UniqueFd>> openFolderIfPresent(const std::string& path) {
  auto fd = openFile(path.c_str(), kOpenFolder);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  // A missing parent folder gives ENOENT too and counts as absent. A link or a plain file at the
  // name is an error, not an empty result.
  if (fd.error().sysErrno() == ENOENT) return std::optional<UniqueFd>();
  return fd.error();
}

// Words for the message of copyEntry(), which handles regular files, folders and links itself.
// Passing one of those here would give the default text.
std::string kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "an unknown type of file";
  }
}

// "1.0 GiB", "12.5 MiB", "300 B".
std::string binaryBytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 is divided once and prints as "1.5 KiB". The bound on `unit` stops at the last name, so
  // larger values stay in TiB: 2048 TiB prints as "2048.0 TiB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Copies one entry of the live tree into the snapshot, a folder with
// everything below it, counting the regular files.
class Taker {
 public:
  // `cloned` is the part of `files` that was reflinked, so equality means that nothing had to be
  // copied. `bytes` sums file sizes, not the blocks they occupy.
  struct Tally {
    std::uint64_t files = 0;
    std::uint64_t cloned = 0;
    std::uint64_t bytes = 0;
  };

  // Recurses together with copyFolder(). The system calls here work on the two folder descriptors
  // and the bare `name`; the full paths are carried along for error texts and must be kept in step
  // with them.
  Error copyEntry(int srcDir, int dstDir, const std::string& name, const std::string& srcPath,
                  const std::string& dstPath) {
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::fromErrno(errno, "lstat", srcPath);
    }
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        return copyFile(srcDir, dstDir, name, srcPath, dstPath);
      case S_IFDIR:
        return copyFolder(srcDir, dstDir, name, srcPath, dstPath);
      case S_IFLNK:
        return copyLink(srcDir, dstDir, name, st, srcPath, dstPath);
      default:
        return Error(fmt::format("{}: {}, not taken in a snapshot", srcPath, kindOf(st.st_mode)));
    }
  }

  [[nodiscard]] const Tally& tally() const { return tally_; }
  void resetTally() { tally_ = {}; }

 private:
  // Owner first: a change of owner clears the set-user-ID and set-group-ID
  // bits, which the mode then sets again.
  static Error keepAttributes(int fd, const struct stat& st, const std::string& path) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return Error::fromErrno(errno, "fchown", path);
    // The mask keeps the permission, set-ID and sticky bits and drops the file type bits of
    // st_mode.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return Error::fromErrno(errno, "fchmod", path);
    const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times.data()) != 0) return Error::fromErrno(errno, "futimens", path);
    return {};
  }

  Error copyFile(int srcDir, int dstDir, const std::string& name, const std::string& srcPath,
                 const std::string& dstPath) {
    // Not blocking on what may have replaced the file since its status was
    // read (a FIFO), and refusing it.
    auto in = openAt(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (!in) return Error::fromErrno(in.error().sysErrno(), "open", srcPath);
    if (auto err = requireRegularFile(in->get(), srcPath)) return err;
    // The status is read again from the open descriptor, so that size, owner, mode and times
    // belong to the file being copied, not to whatever had the name when copyEntry() looked.
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return Error::fromErrno(errno, "fstat", srcPath);
    // Readable by the owner alone until keepAttributes() sets the real mode. O_EXCL makes a name
    // already present an error, so nothing is overwritten or merged.
    auto out = openAt(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!out) return Error::fromErrno(out.error().sysErrno(), "open", dstPath);
    if (::ioctl(out->get(), FICLONE, in->get()) == 0) {
      ++tally_.cloned;
    } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == EXDEV || errno == ENOTTY) {
      // Reached when these two files cannot share blocks, for instance EXDEV for a unit file on
      // another file system. Other errors, such as a full disk, end the snapshot instead of being
      // retried as a copy.
      if (auto err = copyContent(in->get(), out->get(), srcPath, dstPath)) return err;
    } else {
      return Error::fromErrno(errno, "ioctl FICLONE", dstPath);
    }
    ++tally_.files;
    tally_.bytes += static_cast<std::uint64_t>(st.st_size);
    // Has to come after the content: writing would change the modification time again and can
    // clear the set-ID bits.
    return keepAttributes(out->get(), st, dstPath);
  }

  Error copyFolder(int srcDir, int dstDir, const std::string& name, const std::string& srcPath,
                   const std::string& dstPath) {
    auto in = openAt(srcDir, name.c_str(), kOpenFolder);
    if (!in) return Error::fromErrno(in.error().sysErrno(), "open", srcPath);
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return Error::fromErrno(errno, "fstat", srcPath);
    // 0700 while the folder is being filled; the source's mode may be narrower (0555) or wider and
    // goes on at the end. An existing folder is an error here, unlike in makeFolders().
    if (::mkdirat(dstDir, name.c_str(), 0700) != 0) return Error::fromErrno(errno, "mkdir", dstPath);
    auto out = openAt(dstDir, name.c_str(), kOpenFolder);
    if (!out) return Error::fromErrno(out.error().sysErrno(), "open", dstPath);
    auto names = namesIn(in->get(), srcPath);
    if (!names) return names.error();
    for (const std::string& entry : *names) {
      // Both folder descriptors stay open during the recursion, so each level of depth costs two
      // of them.
      if (auto err = copyEntry(in->get(), out->get(), entry, srcPath + "/" + entry, dstPath + "/" + entry)) {
        return err;
      }
    }
    // Last, so that making the entries does not change the time kept.
    return keepAttributes(out->get(), st, dstPath);
  }

  static Error copyLink(int srcDir, int dstDir, const std::string& name, const struct stat& st,
                        const std::string& srcPath, const std::string& dstPath) {
    // One byte more than the length reported by lstat, because readlinkat() cuts a long target
    // without an error. For a target of 5 characters the buffer holds 6: a result of 5 is
    // complete, while 6 means the link has changed since and may be cut, which is refused below.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
    if (n < 0) return Error::fromErrno(errno, "readlink", srcPath);
    if (static_cast<std::size_t>(n) >= target.size()) return Error::fromErrno(ENAMETOOLONG, "readlink", srcPath);
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0) return Error::fromErrno(errno, "symlink", dstPath);
    if (::fchownat(dstDir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::fromErrno(errno, "lchown", dstPath);
    }
    const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
    if (::utimensat(dstDir, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::fromErrno(errno, "utimensat", dstPath);
    }
    return {};
  }

  Tally tally_;
};

// Makes the folders of `relative` below the open folder `base` (0700), the
// last one included, and opens the last.
Result<UniqueFd> makeFolders(const std::string& basePath, const std::string& relative) {
  // Goes down one component at a time, so that a link at any level of `relative` is refused. With
  // an empty `relative` the loop does not run and the base folder itself is returned.
  auto fd = openFile(basePath.c_str(), kOpenFolder);
  if (!fd) return fd.error();
  std::string path = basePath;
  std::size_t start = 0;
  while (start < relative.size()) {
    // find() gives npos for the last component, which min() turns into the length. For "data/x":
    // the first round takes 0 to 4 and sets start to 5, the second takes 5 to 6 and sets start to
    // 7, which ends the loop.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    // Leading or doubled slashes give empty components, which are skipped.
    if (name.empty()) continue;
    path += "/" + name;
    // EEXIST is expected: data/db and data/marlod.toml share the folder data. Whether the existing
    // name is really a folder is settled by the open that follows.
    if (::mkdirat(fd->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::fromErrno(errno, "mkdir", path);
    }
    auto next = openAt(fd->get(), name.c_str(), kOpenFolder);
    if (!next) return Error::fromErrno(next.error().sysErrno(), "open", path);
    fd = std::move(next);
  }
  return fd;
}

// Takes the entry at the absolute path `source` into the snapshot folder
// `target` (a folder below the snapshot); nullopt when there is none. The
// inode of the copy.
Result<std::optional<std::uint64_t>> takeEntry(Taker& taker, const std::string& source, const std::string& label,
                                               const std::string& snapshot, const std::string& targetFolder) {
  auto srcDir = openFolderIfPresent(parentPath(source));
  if (!srcDir) return srcDir.error();
  if (!*srcDir) return std::optional<std::uint64_t>();
  const std::string name = baseName(source);
  struct stat st {};
  if (::fstatat((*srcDir)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>();
    return Error::fromErrno(errno, "lstat", source);
  }
  // Made only once the source is known to exist, so a missing path leaves no empty folders in the
  // snapshot.
  auto dstDir = makeFolders(snapshot, targetFolder);
  if (!dstDir) return dstDir.error();
  const std::string copyPath = joinPath(joinPath(snapshot, targetFolder), name);
  // The Taker is shared between calls. Without the reset the tally would still hold the previous
  // entry, and takeAll() would add it twice.
  taker.resetTally();
  if (auto err = taker.copyEntry((*srcDir)->get(), dstDir->get(), name, source, copyPath)) return err;
  struct stat copied {};
  // Read from the finished copy. A rename keeps the inode, so this number still identifies the
  // copy once restoreSnapshot() has moved it to the live path.
  if (::fstatat(dstDir->get(), name.c_str(), &copied, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::fromErrno(errno, "lstat", copyPath);
  }
  const Taker::Tally& tally = taker.tally();
  // An entry without regular files, such as a single link, is reported as "copy".
  logger::Debug("Snapshot of {}: {} file{}, {}, by {}", label, tally.files, tally.files == 1 ? "" : "s",
                binaryBytes(tally.bytes), tally.files > 0 && tally.cloned == tally.files ? "reflink" : "copy");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(copied.st_ino));
}

Result<TakenSnapshot> takeAll(const std::string& root, const std::string& snapshot,
                              const std::vector<std::string>& paths, const std::vector<std::string>& unitFiles) {
  TakenSnapshot taken;
  Taker taker;
  std::uint64_t files = 0;
  std::uint64_t cloned = 0;
  // Call this only after takeEntry() returned an inode. For a missing source it returns before the
  // reset, and the tally is still that of the entry before.
  auto count = [&] {
    files += taker.tally().files;
    cloned += taker.tally().cloned;
    taken.bytes += taker.tally().bytes;
  };
  for (const std::string& path : paths) {
    // The folder part of the path is rebuilt below the snapshot: data/db goes into data. For a
    // path directly below the root the parent is ".", replaced by an empty string, which
    // makeFolders() takes as the snapshot folder itself.
    auto inode = takeEntry(taker, joinPath(root, path), path, snapshot, parentPath(path) == "." ? "" : parentPath(path));
    if (!inode) return inode.error();
    if (!*inode) continue;
    count();
    taken.entries.push_back({.path = path, .inode = **inode});
  }
  for (const std::string& unit : unitFiles) {
    // Counted but not added to `entries`: those are paths relative to the root, put back by
    // rename, while unit files are written back by content.
    auto inode = takeEntry(taker, unit, unit, snapshot, kUnitsFolder);
    if (!inode) return inode.error();
    if (*inode) count();
  }
  // Unit files count here too, so a single one that had to be copied leaves the method at Copy
  // even if the whole database was cloned.
  if (files > 0 && cloned == files) taken.method = CloneMethod::Reflink;
  // The copies must outlive a power cut before the update changes what
  // they were taken of.
  auto fd = openFile(snapshot.c_str(), kOpenFolder);
  if (!fd) return fd.error();
  // No file was synced on its own; this one call flushes the whole file system that holds the
  // snapshot, folders and names included.
  if (::syncfs(fd->get()) != 0) return Error::fromErrno(errno, "syncfs", snapshot);
  return taken;
}

// The room of the entry `name` in the open folder `dirFd`, and of
// everything below it.
Error addRoom(int dirFd, const std::string& name, const std::string& path, std::uint64_t& room) {
  // Adds to `room` as it goes down. A folder holding one file of 5000 bytes adds 4096 for itself
  // and 8192 for the file, 12288 together. A link counts by the length of its target, a sparse
  // file by its full size.
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::fromErrno(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    room += wholeBlocks(static_cast<std::uint64_t>(st.st_size));
    return {};
  }
  room += kBlock;
  auto fd = openAt(dirFd, name.c_str(), kOpenFolder);
  if (!fd) return Error::fromErrno(fd.error().sysErrno(), "open", path);
  auto names = namesIn(fd->get(), path);
  if (!names) return names.error();
  for (const std::string& entry : *names) {
    if (auto err = addRoom(fd->get(), entry, path + "/" + entry, room)) return err;
  }
  return {};
}

}  // namespace

Result<TakenSnapshot> takeSnapshot(const std::string& root, const std::vector<std::string>& paths,
                                   const std::vector<std::string>& unitFiles) {
  const std::string snapshot = snapshotFolder(root);
  // Must come first: the mkdir below, and the exclusive creation of each copy, would fail on
  // leftovers.
  if (auto err = removeSnapshot(root)) return err;
  // Exactly 0700 whatever the umask: the copies keep their own modes, the
  // folder keeps everyone else out of them.
  if (::mkdir(snapshot.c_str(), 0700) != 0 || ::chmod(snapshot.c_str(), 0700) != 0) {
    return Error::fromErrno(errno, "mkdir", snapshot);
  }
  auto taken = takeAll(root, snapshot, paths, unitFiles);
  if (!taken) {
    // A failed removal is just logged, so that the caller gets the error that stopped the
    // snapshot.
    if (auto removal = removeSnapshot(root)) {
      logger::Warn("Could not remove the snapshot {}: {}", snapshot, removal.text());
    }
  }
  return taken;
}

// With recorded inode 70 and live inode 90, the live entry goes aside, the copy (70) takes its
// place and the aside entry is removed. Cut off after the first rename, the next run finds no live
// entry and goes straight to the second; cut off after that, it finds 70 in place and has just the
// aside entry left to remove.
Error restoreSnapshot(const std::string& root, const std::vector<ExchangeEntry>& entries) {
  const std::string snapshot = snapshotFolder(root);
  for (const ExchangeEntry& entry : entries) {
    const std::string live = joinPath(root, entry.path);
    const std::string copy = joinPath(snapshot, entry.path);
    const std::string aside = copy + kAsideSuffix;
    auto inode = inodeAt(live);
    if (!inode) return inode.error();
    if (*inode != entry.inode) {
      auto copyInode = inodeAt(copy);
      if (!copyInode) return copyInode.error();
      if (*copyInode == 0) return Error(fmt::format("the snapshot copy of {} is missing", entry.path));
      if (*inode != 0) {
        // An aside entry here was set aside by a restore cut off before
        // its copy came in; what is live now came after it, and goes too.
        if (auto err = removeTree(aside)) return err;
        if (auto err = renamePath(live, aside)) return err;
      }
      if (auto err = renamePath(copy, live)) return err;
      logger::Debug("Restored {} from the snapshot", entry.path);
    }
    // Also runs for an entry already in place, where an earlier run may have stopped before this
    // removal.
    if (auto err = removeTree(aside)) return err;
  }
  return {};
}

Result<bool> restoreUnitFiles(const std::string& root, const std::string& unitDir) {
  const std::string units = joinPath(snapshotFolder(root), kUnitsFolder);
  auto folder = openFolderIfPresent(units);
  if (!folder) return folder.error();
  // The folder is made with the first unit file taken, so its absence means there are none to
  // restore.
  if (!*folder) return false;
  auto names = namesIn((*folder)->get(), units);
  if (!names) return names.error();
  bool written = false;
  for (const std::string& name : *names) {
    auto content = readFileAt((*folder)->get(), name, units + "/" + name);
    if (!content) return content.error();
    if (!*content) continue;
    const std::string livePath = joinPath(unitDir, name);
    // Anything at the name that cannot be read as a file is replaced too.
    auto live = readFile(livePath);
    // A file with equal content is left alone, so a repeat skips what an earlier run already
    // wrote. A live file that is missing or cannot be read falls through to the write.
    if (live && *live && **live == **content) continue;
    if (auto err = writeFileAtomic(unitDir, name, **content, {.mode = kUnitFileMode, .refuseNonRegular = false})) {
      return err;
    }
    logger::Debug("Restored the unit file {} from the snapshot", livePath);
    written = true;
  }
  return written;
}

// discardTree() wants the full path of the folder as its second argument, not its name below the
// root.
Error removeSnapshot(const std::string& root) { return discardTree(root, snapshotFolder(root)); }

Result<std::uint64_t> snapshotRoom(const std::string& root, const std::vector<std::string>& paths) {
  // For the single path data/marlod.toml of 300 bytes the sum is 4096 for this folder, 4096 for
  // data and 4096 for the file, 12288 in all.
  std::uint64_t room = kBlock;  // the snapshot folder
  for (const std::string& path : paths) {
    const std::string source = joinPath(root, path);
    auto dir = openFolderIfPresent(parentPath(source));
    if (!dir) return dir.error();
    if (!*dir) continue;
    const std::string name = baseName(source);
    struct stat st {};
    if (::fstatat((*dir)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error::fromErrno(errno, "lstat", source);
    }
    // A file system mounted there could not be put back by rename: the
    // rollback would fail after the update did.
    if (S_ISDIR(st.st_mode)) {
      auto mounted = isMountRoot(source);
      if (!mounted) return mounted.error();
      if (*mounted) {
        return Error(fmt::format("{} is a mount point: its snapshot could not be put back by a rename", source));
      }
    }
    // The folders the copy is made in below the snapshot folder.
    room += kBlock * static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/'));
    // Adds the entry itself; the slashes counted above cover just its parents. A parent shared by
    // two paths is counted for each, so the sum errs on the high side.
    if (auto err = addRoom((*dir)->get(), name, source, room)) return err;
  }
  return room;
}

}  // namespace qv6
