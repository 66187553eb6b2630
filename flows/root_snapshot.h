// Taking a snapshot of the installation root before a new installation
// (host/root_snapshot.h), and removing what the run made against it: the
// rule of the rollback and of the recovery of a rollback that was cut off.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/root_snapshot.h"

namespace qv6 {

// Records what is at `root` now, never following a link below it. An error
// when the root or a folder below it cannot be read: the run must not start
// without knowing what it may remove.
Result<RootSnapshot> takeRootSnapshot(const std::string& root);

// Removes what a new installation made at and below `root`: the whole root
// when nothing was there before; otherwise only the entries `before` does
// not name, never the root itself (a folder or a file system mounted there
// is left in place). The first error met, after removing all it could.
Error removeWhatTheRunMade(const std::string& root, const RootSnapshot& before);

// The first entry below `root` that `before` does not name and that was
// modified after `limit` (a file before a folder: a folder changes with
// what is made in it), as a path relative to the root; nothing when there
// is none or no root. Links are looked at, never followed; another mounted
// file system below the root is not entered. The listing's error when the
// root cannot be read.
Result<std::optional<std::string>> changedAfter(const std::string& root, const RootSnapshot& before,
                                                const timespec& limit);

}  // namespace qv6
