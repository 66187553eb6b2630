#include "verify/installation_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <set>
#include <system_error>
#include <thread>

#include "base/cpu_quota.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "host/layout.h"
#include "host/product_services.h"

namespace qv6 {
namespace {

// The configuration: changes to it are reported, never a failure.
bool isConfig(std::string_view path) {
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    if (place.placement == layout::Placement::Config && place.installed == path) return true;
  }
  return false;
}

// Folders whose whole content the setup program owns: bin and the trees
// replaced on every run. Anything there that the record does not list is
// reported as extra.
std::vector<std::string> ownedFolders() {
  std::vector<std::string> owned = {"bin"};
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    if (place.placement == layout::Placement::Tree) owned.emplace_back(place.installed);
  }
  return owned;
}

// What lies at a path, reached without following any link.
struct Probe {
  int err = 0;  // ENOENT (missing), ELOOP (a link on the way or at the end), other errno
  struct stat st {};
  UniqueFd parent;  // the folder holding it (O_PATH), when reached
  std::string name;
};

// openat2 beneath `base` refusing every link on the way.
Result<UniqueFd> openBeneath(int base, const std::string& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return Error::fromErrno(errno, "open", path);
  }
}

Probe probe(int rootFd, const std::string& relative) {
  Probe p;
  const std::size_t slash = relative.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash);
  p.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  auto dir = openBeneath(rootFd, parent, O_PATH | O_DIRECTORY);
  if (!dir) {
    p.err = dir.error().sysErrno() == ENOTDIR ? ELOOP : dir.error().sysErrno();
    if (p.err == ENOTDIR) p.err = ELOOP;
    return p;
  }
  p.parent = std::move(*dir);
  if (::fstatat(p.parent.get(), p.name.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0) p.err = errno;
  return p;
}

void add(std::vector<std::string>& problems, const char* problem) { problems.emplace_back(problem); }

// Checks one file against its recorded size, mode and digest; the problems,
// empty when it matches.
std::vector<std::string> checkFile(int rootFd, const RecordedFile& file, const CheckPaths& paths) {
  std::vector<std::string> problems;
  Probe p = probe(rootFd, file.path);
  if (p.err == ENOENT) return {"missing"};
  if (p.err == ELOOP) return {"kind"};
  if (p.err != 0) return {"content"};
  if (!S_ISREG(p.st.st_mode)) return {"kind"};
  const bool sizeDiffers = static_cast<std::uint64_t>(p.st.st_size) != file.size;
  if (sizeDiffers) {
    add(problems, "size");
    add(problems, "content");  // a different size is different content; not read
  } else {
    auto fd = openAt(p.parent.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened {};
    if (!fd || ::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != p.st.st_ino) {
      add(problems, "content");
    } else {
      (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      auto digest = sha256OfFd(fd->get(), file.path);
      if (!digest || *digest != file.sha256) add(problems, "content");
    }
  }
  if ((p.st.st_mode & 07777) != file.mode) add(problems, "mode");
  if (p.st.st_uid != paths.owner || p.st.st_gid != paths.group) add(problems, "owner");
  return problems;
}

// Lists, below the owned folder `relative`, every entry the record does not
// hold (an extra folder is reported once, not entered; links never entered).
void findExtra(int rootFd, const std::string& relative, const std::set<std::string>& known,
               std::vector<std::string>& extra) {
  auto dirFd = openBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return;  // missing or not a folder: reported by the folder check
  DIR* dir = ::fdopendir(dirFd->get());
  if (dir == nullptr) return;
  (void)dirFd->release();
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool isDir = ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(relative + "/" + name, isDir);
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  for (const auto& [path, isDir] : entries) {
    if (!known.contains(path)) {
      extra.push_back(path);
    } else if (isDir) {
      findExtra(rootFd, path, known, extra);
    }
  }
}

// A file outside the root, compared with a digest (empty: existence only).
std::vector<std::string> checkOutside(const std::string& path, const std::string& digest) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? "missing" : "content"};
  if (!S_ISREG(st.st_mode)) return {"kind"};
  if (digest.empty()) return {};
  auto fd = openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd || requireRegularFile(fd->get(), path)) return {"content"};
  auto actual = sha256OfFd(fd->get(), path);
  if (!actual || *actual != digest) return {"content"};
  return {};
}

}  // namespace

bool CheckResult::differs() const {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return !f.config; });
}

CheckPaths installedPaths() {
  CheckPaths paths{.root = layout::kRoot,
                   .webRestUnit = layout::kUnitDir + "/" + layout::kWebRestUnitFile,
                   .databaseUnit = layout::kUnitDir + "/" + layout::kDatabaseUnit + ".service",
                   .setupProgram = layout::kInstalledSetup};
  if (auto text = renderWebRestUnit()) paths.webRestUnitText = std::move(*text);
  return paths;
}

CheckResult checkInstallation(const InstallRecord& record, const CheckPaths& paths) {
  CheckResult result;
  if (struct stat st {}; ::lstat(paths.root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Every recorded path would be missing through a link setup does not
    // follow: the one finding is the link.
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(paths.root.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    result.rootLink = std::move(target);
    result.findings.push_back({.path = paths.root, .problems = {"kind"}});
    return result;
  }
  result.checked = record.files.size();
  auto root = openFile(paths.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  std::vector<Finding> fileFindings(record.files.size());
  if (!root) {
    for (std::size_t i = 0; i < record.files.size(); ++i) fileFindings[i] = {.problems = {"missing"}};
  } else {
    // The files, several at a time on the worker-thread budget; each result
    // lands in its own slot, so the findings keep the record's order.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < record.files.size();) {
        fileFindings[i].problems = checkFile(root->get(), record.files[i], paths);
      }
    };
    const unsigned threads = std::max(1U, std::min<unsigned>(paths.threads != 0 ? paths.threads : workerThreadLimit(),
                                                            static_cast<unsigned>(record.files.size())));
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones running take the rest
      }
    }
    work();
    pool.clear();
  }

  std::vector<Finding> all;
  for (const std::string& folder : record.folders) {
    if (!root) {
      all.push_back({.path = folder, .problems = {"missing"}});
      continue;
    }
    Probe p = probe(root->get(), folder);
    if (p.err == ENOENT) {
      all.push_back({.path = folder, .problems = {"missing"}});
    } else if (p.err != 0 || !S_ISDIR(p.st.st_mode)) {
      all.push_back({.path = folder, .problems = {"kind"}});
    } else if (p.st.st_uid != paths.owner || p.st.st_gid != paths.group) {
      all.push_back({.path = folder, .problems = {"owner"}});
    }
  }
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    if (fileFindings[i].problems.empty()) continue;
    fileFindings[i].path = record.files[i].path;
    fileFindings[i].config = isConfig(record.files[i].path);
    if (!fileFindings[i].config) ++result.differ;
    all.push_back(std::move(fileFindings[i]));
  }
  if (root) {
    std::set<std::string> known(record.folders.begin(), record.folders.end());
    for (const RecordedFile& file : record.files) known.insert(file.path);
    std::vector<std::string> extra;
    for (const std::string& owned : ownedFolders()) findExtra(root->get(), owned, known, extra);
    for (std::string& path : extra) all.push_back({.path = std::move(path), .problems = {"extra"}});
  }
  std::sort(all.begin(), all.end(), [](const Finding& a, const Finding& b) { return a.path < b.path; });
  for (Finding& finding : all) finding.path = paths.root + "/" + finding.path;

  const std::string unitDigest = !paths.webRestUnitText.empty() ? sha256Hex(paths.webRestUnitText)
                                                                  : record.webrestUnitSha256.value_or("");
  for (auto [path, digest] : {std::pair{paths.webRestUnit, unitDigest}, std::pair{paths.databaseUnit, std::string()},
                              std::pair{paths.setupProgram, record.setupProgramSha256.value_or("")}}) {
    auto problems = checkOutside(path, digest);
    if (!problems.empty()) all.push_back({.path = path, .problems = std::move(problems)});
  }
  result.findings = std::move(all);
  return result;
}

}  // namespace qv6
