/*
 * Answers questions about a recorded snapshot from its fields alone, without looking at the disk.
 */
#include "host/root_snapshot.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv6 {

// Needs `entries` in ascending byte order; otherwise the search can miss an entry that is there.
// Only whole paths match: "data" is not found through "data/db".
bool RootSnapshot::held(std::string_view relative) const {
  return std::binary_search(entries.begin(), entries.end(), relative,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::string RootSnapshot::describe() const {
  if (!existed) return "absent";
  if (!folder) return "not a folder";
  return fmt::format("{} with {} entries", mountPoint ? "a mount point" : "a folder", entries.size());
}

}  // namespace qv6
