// What was at and below the installation root when a new installation
// began, so that its rollback removes only what the run itself made.
//
// A plain value: the run journal keeps it with the run in progress, and the
// recovery of an interrupted run follows the same rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv6 {

struct RootSnapshot {
  bool existed = false;     // anything was at the root's path (a file counts)
  bool folder = false;      // it was a folder
  bool mountPoint = false;  // a file system was mounted at the root
  // Every entry below the root, as a path relative to it ("data",
  // "data/db/x"), in ascending byte order. The inside of another file system
  // mounted below the root is not listed (its mount point is).
  std::vector<std::string> entries;

  // True when `relative` was below the root.
  [[nodiscard]] bool held(std::string_view relative) const;

  // One line for the log: "absent", "not a folder", "a folder with 2 entries",
  // "a mount point with 0 entries".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const RootSnapshot&, const RootSnapshot&) = default;
};

// Records what is at `root` now, never following a link below it. An error
// when the root or a folder below it cannot be read: the run must not start
// without knowing what it may remove.
Result<RootSnapshot> takeRootSnapshot(const std::string& root);

// Removes what a new installation made at and below `root`: the whole root
// when nothing was there before; otherwise only the entries `before` does
// not name, never the root itself (a folder or a file system mounted there
// is left in place). The first error met, after removing all it could.
Error removeWhatTheRunMade(const std::string& root, const RootSnapshot& before);

}  // namespace qv6
