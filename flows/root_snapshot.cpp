/*
 * Tells what a run made below the installation root from what was there before. A snapshot is
 * taken before the run; later the removal and the search for changes both ask it, by relative
 * path, whether an entry was already held. An entry it holds is left alone by both.
 */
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
  // lstat does not follow a link, so a link at the root, like a plain file, gives `existed`
  // without `folder` and no entries.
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

Result<std::optional<std::string>> changedAfter(const std::string& root, const RootSnapshot& before,
                                                const timespec& limit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::optional<std::string>();
  auto entries = listBelow(root);
  if (!entries) return entries.error();
  // Strictly later, to the nanosecond: with a limit of 100 s and 5 ns, a time of 100 s and 5 ns
  // does not count, 100 s and 6 ns does.
  auto later = [&limit](const timespec& t) {
    return t.tv_sec > limit.tv_sec || (t.tv_sec == limit.tv_sec && t.tv_nsec > limit.tv_nsec);
  };
  std::optional<std::string> folder;
  for (const std::string& relative : *entries) {
    if (before.held(relative)) continue;
    const std::string path = root + "/" + relative;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing to keep
      return Error::fromErrno(errno, "lstat", path);
    }
    if (!later(st.st_mtim)) continue;
    if (!S_ISDIR(st.st_mode)) return std::optional<std::string>(relative);
    // Only the first changed folder is remembered, and the search goes on, because a changed file
    // further down the list is the more telling answer.
    if (!folder) folder = relative;
  }
  return folder;
}

}  // namespace qv6
