/*
 * Reads, replaces and removes single files in the state folder. Reading goes through one folder
 * descriptor, so the folder that is checked is the one read from; writing is left to
 * writeFileAtomic, and removal works by path.
 */
#include "host/state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "files/atomic_file.h"
#include "files/path.h"
#include "files/read_file.h"
#include "files/trusted.h"

namespace qv6 {

Result<std::optional<std::string>> readStateFile(const std::string& stateDir, std::string_view name) {
  auto dir = openFile(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    const int err = dir.error().sysErrno();
    // Only a missing folder means that nothing is stored; other failures are reported, so they are
    // not mistaken for an empty state.
    if (err == ENOENT) return std::optional<std::string>();
    return dir.error();
  }
  if (auto err = requireTrusted(dir->get(), stateDir)) return err;
  return readFileAt(dir->get(), name, joinPath(stateDir, name), {.trustedOnly = true});
}

Error writeStateFile(const std::string& stateDir, std::string_view name, std::string_view content) {
  return writeFileAtomic(
      stateDir, name, content,
      {.mode = 0600, .refuseNonRegular = true, .folderNoFollow = true, .trustedOnly = true, .makeFolder = 0700});
}

Error removeStateFile(const std::string& stateDir, std::string_view name) {
  const std::string path = joinPath(stateDir, name);
  // ENOTDIR means that part of the path is no folder, so no such file can exist.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Error::fromErrno(errno, "remove", path);
  }
  return {};
}

}  // namespace qv6
