// A maintenance replaces the installed tree whole or not at all: the payload
// is staged in a folder below the installation root (its file system, so a
// rename moves a whole tree), then each top-level entry of the payload is
// exchanged with its installed counterpart (renameat2 RENAME_EXCHANGE, or
// renames where the file system has no exchange). What the payload does not
// hold (data/db, a kept marlod.toml, anything else) is never staged or moved.
//
// Every step can be cut off: the entries record the inode of each staged
// copy, so the next run tells, entry by entry, which tree is in place, and
// undoExchange() brings the old one back whatever point was reached.
//
// The folders below the root (layout.h): .qv6-staging while the new tree is
// staged and exchanged (afterwards it holds the replaced tree);
// .qv6-replaced, the replaced tree, until the maintenance ends;
// .qv6-previous, the one generation kept after it; .qv6-discard, a tree
// being removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "deploy/copy_files.h"
#include "host/run_journal.h"

namespace qv6 {

// <root>/<folder>.
std::string stagedTreePath(const std::string& root, const std::string& folder);

// Removes what cut-off runs left in the staging and discard folders, makes
// the staging folder and deploys the payload into it (copyFiles with its
// bars and log lines; an update keeps the installation's marlod.toml, which
// is then not staged). The staged top-level entries, in the layout's order,
// with their inodes. On a failure the staging folder is removed again and
// the installed tree is untouched.
Result<std::vector<ExchangeEntry>> stagePayload(const PayloadTree& payload, bool keepConfig,
                                                const DeployOptions& options);

// Exchanges the staged entry with the installed one (an entry the
// installation lacks is moved in). `atomic` false, or a file system without
// RENAME_EXCHANGE (EINVAL, ENOSYS): three renames through
// <staged>.qv6-old, each state of which undoExchange() recognises. Errors
// name the call and path ("rename /opt/…/bin/marlod: …").
Error exchangeEntry(const std::string& root, const ExchangeEntry& entry, bool atomic = true);

// Puts the installed tree back as it was before the first exchange: every
// entry whose staged copy (by inode) is in place is exchanged back, a
// fallback cut between its renames is completed or reversed, and the
// staging folder is removed. No staging folder: nothing to undo. Safe to
// repeat after it was cut off itself.
Error undoExchange(const std::string& root, const std::vector<ExchangeEntry>& entries);

// After the last exchange: the staging folder, now holding the replaced
// tree, becomes the replaced folder; when an earlier maintenance that did
// not end already left one (the tree of the version last recorded), that
// one stays and this is discarded.
Error settleExchange(const std::string& root);

// At the end of a maintenance: the replaced folder becomes the one kept
// previous generation, in place of the one kept before. False when there
// was none to keep.
Result<bool> keepPrevious(const std::string& root);

// Moves the folder at the path `folder` (below `root`) to the discard
// folder whole, one rename, then removes it there: a removal cut off
// halfway leaves a discard folder, never a half tree under a name that
// means something. A missing folder is success; a discard folder left by a
// cut-off run goes first.
Error discardTree(const std::string& root, const std::string& folder);

// A proven update that took a snapshot keeps it with the tree it replaced:
// <root>/.qv6-snapshot becomes <staging>/.qv6-snapshot, so that the kept
// previous version carries the database, configuration and unit files of
// before the update. Nothing to keep: nothing done.
Error keepSnapshotWithReplaced(const std::string& root);

// The operator's rollback to the kept previous version. What undoExchange()
// and restoreSnapshot() need to put it in place: each top-level payload
// entry the kept tree holds, with the inode of the installed entry it
// replaces (0 when none is installed); the copies of the snapshot kept with
// it (data/marlod.toml, and data/db when `database`), with their inodes;
// whether a snapshot was kept at all.
struct KeptVersion {
  std::vector<ExchangeEntry> entries;
  std::vector<ExchangeEntry> snapshot;
  bool snapshotKept = false;
};
Result<KeptVersion> keptVersion(const std::string& root, bool database);

// Makes the kept tree the staging folder and its snapshot the snapshot
// folder (leftovers of cut-off runs removed first), so that undoExchange()
// exchanges the kept entries in and restoreSnapshot() restores its copies.
// Safe to repeat: what was already moved stays.
Error stageKeptVersion(const std::string& root);

// Free room on the file system of `path` as root counts it (the blocks
// reserved for root included: the setup program writes as root).
struct FreeSpace {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
};
Result<FreeSpace> freeSpaceAt(const std::string& path);

}  // namespace qv6
