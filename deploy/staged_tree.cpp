/*
 * Moves whole trees between fixed folders below the installation root, almost entirely by rename.
 * stagePayload() builds the new tree and records inodes, exchangeEntry() swaps one entry with the
 * installed one, and undoExchange() uses the inodes to reverse that. Afterwards the replaced tree
 * passes through settleExchange() and keepPrevious(), and stageKeptVersion() brings it back to the
 * staging folder for a rollback. Progress is kept on disk alone: which folders and .qv6-old names
 * exist tells the next run how far the last one came, so the order of the renames matters.
 * keepSnapshotWithReplaced() needs the staging folder and so has to run before settleExchange().
 */
#include "deploy/staged_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "deploy/copy_engine.h"
#include "files/remove_tree.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Added to the staged path, so an entry on its way out waits inside the staging folder and is
// removed along with it.
constexpr const char* kOldSuffix = ".qv6-old";

// The inode at `path` (never following a link); 0 when nothing is there.
Result<std::uint64_t> inodeAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_ino);
  if (errno == ENOENT) return std::uint64_t{0};
  return Error::fromErrno(errno, "lstat", path);
}

// A dangling link counts as present. Any lstat failure reads as absent here; inodeAt() is the one
// that reports errors.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder can be renamed onto another only if that one is empty, so the functions that move trees
// clear the target first.
Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno(errno, "rename", from);
  return {};
}

}  // namespace

std::string stagedTreePath(const std::string& root, const std::string& folder) { return root + "/" + folder; }

Error discardTree(const std::string& root, const std::string& folder) {
  const std::string discardPath = stagedTreePath(root, layout::kDiscardFolder);
  // Runs before the check on `folder`, so that a repeat finishes a removal whose folder had
  // already been moved here.
  if (auto err = removeTree(discardPath)) return err;
  if (!present(folder)) return {};
  if (auto err = renamePath(folder, discardPath)) return err;
  return removeTree(discardPath);
}

Result<std::vector<ExchangeEntry>> stagePayload(const PayloadTree& payload, bool keepConfig,
                                                const DeployOptions& options) {
  const std::string& root = options.root;
  const std::string staging = stagedTreePath(root, layout::kStagingFolder);
  for (const std::string& leftover : {staging, stagedTreePath(root, layout::kDiscardFolder)}) {
    if (!present(leftover)) continue;
    logger::Debug("Removing {}, left by an earlier run", leftover);
    if (auto err = removeTree(leftover)) return err;
  }
  logger::Debug("Staging the new files in {}", staging);
  // Parents come before their children, since mkdir() makes one level at a time.
  for (const std::string& folder : {staging, staging + "/bin", staging + "/data"}) {
    // Exactly the folders' mode, whatever the umask: they become the kept
    // tree's.
    if (::mkdir(folder.c_str(), layout::kFolderMode) != 0 || ::chmod(folder.c_str(), layout::kFolderMode) != 0) {
      // Built before removeTree(), whose own calls may change errno.
      Error err = Error::fromErrno(errno, "mkdir", folder);
      (void)removeTree(staging);
      return err;
    }
  }
  DeployOptions staged = options;
  // The files go to the staging folder, while `configOf` goes on naming the real installation.
  staged.root = staging;
  staged.configOf = root;
  if (Error err = copyFiles(payload, keepConfig, staged)) {
    if (auto removal = removeTree(staging)) {
      logger::Warn("Could not remove the staged files {}: {}", staging, removal.text());
    }
    return err;
  }
  std::vector<ExchangeEntry> entries;
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    const std::string path(place.installed);
    auto inode = inodeAt(staging + "/" + path);
    if (!inode) return inode.error();
    // A place the payload did not fill, such as a kept configuration, gets no entry, so neither
    // the exchange nor the undo touches it. The inode moves with the staged copy and later shows
    // whether that copy is the installed one.
    if (*inode != 0) entries.push_back({.path = path, .inode = *inode});
  }
  return entries;
}

// Uses only the path of the entry, not its inode. Exchanging a second time restores the first
// state, which is how undoExchange() uses it.
Error exchangeEntry(const std::string& root, const ExchangeEntry& entry, bool atomic) {
  const std::string live = root + "/" + entry.path;
  const std::string staged = stagedTreePath(root, layout::kStagingFolder) + "/" + entry.path;
  if (!present(live)) {
    logger::Debug("Moving {} into place", entry.path);
    return renamePath(staged, live);
  }
  if (atomic) {
    // Both names change in one step, so there is no moment without an installed entry, unlike in
    // the renames below.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
      logger::Debug("Exchanged {}", entry.path);
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return Error::fromErrno(errno, "rename", live);
    logger::Debug("The file system cannot exchange {} ({}), renaming instead", live, errnoText(errno));
  }
  // The states a cut leaves: after the first rename `old` and `staged` exist but `live` does not;
  // after the second `old` and `live` exist but `staged` does not. undoExchange() tells them apart
  // by whether `live` is present.
  const std::string old = staged + kOldSuffix;
  if (auto err = renamePath(live, old)) return err;
  if (auto err = renamePath(staged, live)) return err;
  if (auto err = renamePath(old, staged)) return err;
  logger::Debug("Exchanged {} by renames", entry.path);
  return {};
}

Error undoExchange(const std::string& root, const std::vector<ExchangeEntry>& entries) {
  const std::string staging = stagedTreePath(root, layout::kStagingFolder);
  if (!present(staging)) return {};
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string live = root + "/" + it->path;
    const std::string staged = staging + "/" + it->path;
    const std::string old = staged + kOldSuffix;
    if (present(old)) {
      // Renames cut off between their steps: the old entry back in place,
      // or (the staged copy already there) the old one to the staging
      // folder, from where it is exchanged back below.
      if (auto err = renamePath(old, present(live) ? staged : live)) return err;
    }
    auto inode = inodeAt(live);
    if (!inode) return inode.error();
    if (*inode != it->inode) continue;  // the installed entry is the old one
    logger::Debug("Putting the installed {} back", it->path);
    // With no staged counterpart the installation had no such entry before, so the new one is just
    // moved out and goes with the staging folder.
    if (present(staged)) {
      if (auto err = exchangeEntry(root, {.path = it->path, .inode = 0})) return err;
    } else if (auto err = renamePath(live, staged)) {
      return err;
    }
  }
  // Comes last, because the staging folder is the sign that there is something to undo. An error
  // above leaves it in place for the next try.
  return discardTree(root, staging);
}

Error settleExchange(const std::string& root) {
  const std::string staging = stagedTreePath(root, layout::kStagingFolder);
  const std::string replaced = stagedTreePath(root, layout::kReplacedFolder);
  if (present(replaced)) {
    logger::Debug("{} is kept from an earlier run; the tree this run replaced goes", replaced);
    return discardTree(root, staging);
  }
  return renamePath(staging, replaced);
}

Result<bool> keepPrevious(const std::string& root) {
  const std::string replaced = stagedTreePath(root, layout::kReplacedFolder);
  const std::string previous = stagedTreePath(root, layout::kPreviousFolder);
  if (!present(replaced)) return false;
  // The older generation goes only after the replaced tree was found. A cut before the next rename
  // leaves that tree under its own name, and a repeat picks it up.
  if (auto err = discardTree(root, previous)) return err;
  if (auto err = renamePath(replaced, previous)) return err;
  logger::Debug("The replaced tree is kept in {}", previous);
  return true;
}

Error keepSnapshotWithReplaced(const std::string& root) {
  const std::string snapshot = stagedTreePath(root, layout::kSnapshotFolder);
  const std::string staging = stagedTreePath(root, layout::kStagingFolder);
  if (!present(snapshot) || !present(staging)) return {};
  return renamePath(snapshot, staging + "/" + layout::kSnapshotFolder);
}

Result<KeptVersion> keptVersion(const std::string& root, bool database) {
  const std::string previous = stagedTreePath(root, layout::kPreviousFolder);
  KeptVersion kept;
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    const std::string path(place.installed);
    // Presence is checked in the kept tree, but the inode is taken from the installed one:
    // undoExchange() swaps an entry while the live inode equals the recorded one, and here that
    // must be the version being left.
    if (!present(previous + "/" + path)) continue;
    auto inode = inodeAt(root + "/" + path);
    if (!inode) return inode.error();
    // With nothing installed the inode is 0. undoExchange() then reads 0 at the live path as well,
    // sees a match and has the kept entry moved in; on a repeat the live inode is no longer 0 and
    // the entry is skipped.
    kept.entries.push_back({.path = path, .inode = *inode});
  }
  const std::string snapshot = previous + "/" + layout::kSnapshotFolder;
  kept.snapshotKept = present(snapshot);
  for (const std::string_view path : {"data/marlod.toml", "data/db"}) {
    if (!kept.snapshotKept || (path == "data/db" && !database)) continue;
    auto inode = inodeAt(snapshot + "/" + std::string(path));
    if (!inode) return inode.error();
    // Here the inode is that of the kept copy, as restoreSnapshot() expects. It stays valid when
    // stageKeptVersion() renames the folder around it.
    if (*inode != 0) kept.snapshot.push_back({.path = std::string(path), .inode = *inode});
  }
  return kept;
}

Error stageKeptVersion(const std::string& root) {
  const std::string previous = stagedTreePath(root, layout::kPreviousFolder);
  const std::string staging = stagedTreePath(root, layout::kStagingFolder);
  const std::string snapshot = stagedTreePath(root, layout::kSnapshotFolder);
  // Each move replaces what a cut-off run left at its target, and happens
  // once: what was moved already is not at its source any more.
  if (present(previous + "/" + layout::kSnapshotFolder)) {
    // The snapshot lies inside the kept tree, so it has to be taken out before that tree becomes
    // the staging folder.
    if (auto err = discardTree(root, snapshot)) return err;
    if (auto err = renamePath(previous + "/" + layout::kSnapshotFolder, snapshot)) return err;
  }
  // A missing kept tree means it was moved already. Returning here protects the staging folder,
  // which then holds that tree and would be discarded by the next line.
  if (!present(previous)) return {};
  if (auto err = discardTree(root, staging)) return err;
  return renamePath(previous, staging);
}

Result<FreeSpace> freeSpaceAt(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return Error::fromErrno(errno, "statvfs", path);
  // statvfs() counts blocks in units of f_frsize: 1000 free blocks of 4096 give 4096000 bytes. The
  // cast comes before the product, so it is computed in 64 bits.
  return FreeSpace{.bytes = static_cast<std::uint64_t>(fs.f_bfree) * fs.f_frsize,
                   .inodes = static_cast<std::uint64_t>(fs.f_ffree)};
}

}  // namespace qv6
