// What the rollback of a failed update restores: the database's folder, its
// configuration and the unit files as they were before the update, taken
// while the database is stopped.
//
// The snapshot lives below the installation root (its file system, so that
// a copy is put back by one rename and can share blocks with the original):
// <root>/.qv6-snapshot/<path> for each root-relative path (data/db, a folder
// tree; data/marlod.toml, a file) and <root>/.qv6-snapshot/units/<name> for
// each unit file (absolute paths, on another file system). Each file is
// cloned (ioctl FICLONE: the copy shares the original's blocks until one of
// them is written) where the file system can, copied otherwise.
//
// As with the staged tree, the entries record the inode of each snapshot
// copy, so that a restore cut off at any point tells, entry by entry,
// whether the copy is in place, and finishes on the next try.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/run_journal.h"

namespace qv6 {

enum class CloneMethod { Reflink, Copy };

struct TakenSnapshot {
  // Each path taken, relative to the root, with the inode of its copy.
  std::vector<ExchangeEntry> entries;
  // Reflink only when every regular file was cloned (and there was one).
  CloneMethod method = CloneMethod::Copy;
  // The bytes of the regular files taken.
  std::uint64_t bytes = 0;
};

// Removes a snapshot folder left by an earlier run (through the discard
// folder), makes it anew (0700) and takes each of `paths` that exists (a
// missing one is skipped) and each of `unitFiles` that exists. Files keep
// their mode, owner, group and times; folders their mode, owner and group;
// symbolic links are recreated as links, never followed; any other type of
// file is refused ("<path>: a FIFO, not taken in a snapshot"). The copies
// are made durable (syncfs) before it returns. On a failure the folder is
// removed again; the error names the call and the path.
Result<TakenSnapshot> takeSnapshot(const std::string& root, const std::vector<std::string>& paths,
                                   const std::vector<std::string>& unitFiles);

// Puts each entry's snapshot copy back in place. An entry whose live inode
// is the recorded one is done; otherwise the live one is renamed aside into
// the snapshot folder (<path>.qv6-old), the copy renamed in and the aside
// one removed. Safe to cut off at any point and repeat. A copy that is
// missing while the live entry is not it: "the snapshot copy of <path> is
// missing".
Error restoreSnapshot(const std::string& root, const std::vector<ExchangeEntry>& entries);

// Writes back each unit file of the snapshot whose content differs from the
// one of that name in `unitDir` (or that is missing there), atomically, mode
// 0644. True when one was written (systemd then needs a reload).
Result<bool> restoreUnitFiles(const std::string& root, const std::string& unitDir);

// Removes the snapshot folder (through the discard folder).
Error removeSnapshot(const std::string& root);

// The room a copy of `paths` takes on the root's file system: each file (a
// link too) in whole 4 KiB blocks, a block per folder; a missing path takes
// none. What the room check counts before anything is stopped (a clone may
// take less). A folder of `paths` that is a mount point is an error ("<path>
// is a mount point: its snapshot could not be put back by a rename").
Result<std::uint64_t> snapshotRoom(const std::string& root, const std::vector<std::string>& paths);

}  // namespace qv6
