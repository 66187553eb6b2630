// What was at and below the installation root when a new installation
// began: a plain value, kept with the run in the run journal so that the
// rollback, and the recovery of a rollback that was cut off, remove only
// what the run itself made (flows/root_snapshot.h takes one and undoes a run
// against it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qv6
