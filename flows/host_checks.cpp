/*
 * Answers what decides whether setup may go on: whether the lock can be taken, whether the
 * installation root is a symbolic link, and which traces of an installation exist. The link check
 * is built in layers: linkedRootTarget reads the link, linkedRootRefusal words the refusal and its
 * advice, and refuseLinkedRoot shows it and returns its text as the Error.
 */
#include "flows/host_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/unique_fd.h"
#include "console/console.h"
#include "host/layout.h"
#include "host/service_units.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

bool occupied(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling link count as occupied. So does a path that cannot be examined, for
  // instance with EACCES: only a certain absence gives false.
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// True when `path` is a folder with nothing in it; anything else, an
// unreadable folder included, is not.
bool emptyFolder(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return false;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return false;
  (void)fd->release();  // owned by the DIR now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  // Clearing errno once is enough, as the loop body calls nothing that sets it. A null from a
  // failed readdir then leaves it nonzero, and the folder does not pass as empty.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  return errno == 0;
}

}  // namespace

Result<RunLock> takeRunLockOrRefuse() {
  logger::Debug("Taking the setup lock {}", kRunLockPath);
  auto lock = acquireRunLock();
  if (lock) {
    // Only a run that holds the lock may point the log link at its own log
    // and delete older logs: one of them may be the running run's.
    logger::runLockHeld();
    return lock;
  }
  logger::Error("Could not take the setup lock, setup cannot continue: {}", lock.error().text());
  console::printLine({console::kStop, "Could not take the setup lock, setup cannot continue:", lock.error().text()});
  return lock.error();
}

std::optional<std::string> linkedRootTarget(const std::string& root) {
  struct stat st {};
  // A root that is missing or cannot be examined gives nullopt, the same as an ordinary folder.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(root.c_str(), target.data(), target.size());
  // readlink adds no terminator and returns the length, so the buffer is cut to it: "/mnt/q" gives
  // 6. If it fails the target is empty but still present, so the root is still reported as a link.
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return target;
}

std::optional<Refusal> linkedRootRefusal() {
  const auto target = linkedRootTarget(layout::kRoot);
  if (!target) return std::nullopt;
  // The folder the link leads to, for the advice; the link's own text when
  // it leads nowhere.
  std::string folder = *target;
  // Given a null buffer, realpath allocates the result, which is freed once copied. For a relative
  // link such as "../big/q" the refusal shows the link's text, while the mount command gets the
  // absolute path and works from any folder.
  if (char* resolved = ::realpath(layout::kRoot.c_str(), nullptr)) {
    folder = resolved;
    std::free(resolved);
  }
  const std::string refusal = fmt::format("The installation root {} is a symbolic link to {}, setup cannot continue",
                                          layout::kRoot, *target);
  return Refusal{
      .reason = "root-link",
      .text = refusal,
      .details = {"Setup does not follow a link at the installation root; to keep the installation on another disk, "
                  "mount its folder there instead:",
                  fmt::format("rm {0} && mkdir {0} && mount --bind {1} {0} (and the same bind mount in /etc/fstab), "
                              "then run setup again",
                              layout::kRoot, folder)},
      .logLine = refusal + ": setup does not follow a link at the installation root; mount the folder there instead"};
}

Error refuseLinkedRoot() {
  auto refusal = linkedRootRefusal();
  if (!refusal) return {};
  showRefusal(*refusal);
  return Error(refusal->text);
}

std::vector<std::string> installationEvidence(const std::string& root, const std::string& unitDir) {
  std::vector<std::string> found;
  for (const std::string& unit : {layout::kDatabaseUnit, layout::kWebRestUnit}) {
    const std::string path = unitDir + "/" + unit + ".service";
    if (occupied(path)) found.push_back(path);
  }
  ServiceOptions options;
  options.unitDir = unitDir;
  if (auto workers = sysGetAllWorkers(options)) {
    for (const std::string& worker : *workers) found.push_back(unitDir + "/" + worker);
  }
  const std::string db = root + "/data/db";
  // emptyFolder is false for a file, a link or an unreadable folder, so these count as evidence
  // too; only an absent or a readable empty folder does not.
  if (occupied(db) && !emptyFolder(db)) found.push_back(db + " (not an empty folder)");
  return found;
}

}  // namespace qv6
