#include "flows/root_snapshot.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "files/remove_tree.h"

namespace qv6 {

Result<RootSnapshot> takeRootSnapshot(const std::string& root) {
  RootSnapshot snapshot;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return snapshot;  // nothing there, or a parent is no folder
    return Error::fromErrno(errno, "lstat", root);
  }
  snapshot.existed = true;
  if (!S_ISDIR(st.st_mode)) return snapshot;
  snapshot.folder = true;
  auto mounted = isMountRoot(root);
  if (!mounted) return mounted.error();
  snapshot.mountPoint = *mounted;
  auto entries = listBelow(root);
  if (!entries) return entries.error();
  snapshot.entries = std::move(*entries);
  return snapshot;
}

Error removeWhatTheRunMade(const std::string& root, const RootSnapshot& before) {
  if (!before.existed) return removeTree(root);
  if (!before.folder) return {};  // nothing can have been made below a file
  return removeCreatedBelow(root, [&before](std::string_view relative) { return before.held(relative); });
}

}  // namespace qv6
