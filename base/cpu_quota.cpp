/*
 * Works out how many worker threads the process may run from two inputs: the processors its
 * affinity mask allows and the CPU quota of its cgroup. cpuQuotaFrom finds the cgroup in
 * /proc/self/cgroup, looks for a v1 quota file and then a v2 one, and turns quota and period into
 * whole processors. capThreadsAtCpuQuota stores that number in a process-wide atomic, and
 * workerThreadLimit combines it with the affinity count at each call. The cap therefore affects
 * only calls made after it was stored.
 */
#include "base/cpu_quota.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/stdout.h"
#include "base/unique_fd.h"

namespace qv6 {
namespace {

// 0 means no cap. processorsFor returns at least 1, so a stored quota can't be mistaken for it.
std::atomic<unsigned> g_quotaCap{0};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads until end of file instead of asking for the size first, because files under /proc report a
// size of 0.
Result<std::string> readSmallFile(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDONLY);
  if (!fd) return fd.error();
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so a file of exactly 1 MiB still passes and memory stays within
    // one buffer of that limit.
    if (text.size() > (1U << 20)) return Error("read " + path + ": file too large");
  }
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "", "12a" and values beyond 64 bits give nullopt. from_chars
// doesn't skip leading white space, so callers trim file text first.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// `period` must be above 0, which both callers check before the division. 250000 / 100000 gives 2,
// 50000 / 100000 gives 0 and is raised to 1. The upper bound of 4096 keeps a huge quota from being
// cut off by the cast to unsigned.
unsigned processorsFor(std::int64_t quota, std::int64_t period) {
  const std::int64_t n = quota / period;
  return n < 1 ? 1U : static_cast<unsigned>(n > 4096 ? 4096 : n);
}

struct CgroupLine {
  std::string controllers;  // "cpu,cpuacct"; empty for the v2 line
  std::string path;         // "/docker/abc"
};

Result<std::vector<CgroupLine>> readCgroupLines(const std::string& file) {
  auto text = readSmallFile(file);
  if (!text) return text.error();
  std::vector<CgroupLine> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // Only the first two colons separate fields, so a colon inside the path stays in it:
    // "4:cpu,cpuacct:/docker/abc" gives "cpu,cpuacct" and "/docker/abc".
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return Error("parse " + file + ": malformed line \"" + std::string(line) + "\"");
    lines.push_back({std::string(line.substr(c1 + 1, c2 - c1 - 1)), std::string(line.substr(c2 + 1))});
  }
  return lines;
}

// Compares whole list elements, so "cpuset" or "cpuacct" doesn't count as "cpu".
bool hasController(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The folder of the cgroup `path` below the mount `mount`: the cgroup's own
// folder when it exists, else the mount's top (a container's view).
std::optional<std::string> cgroupFolder(const std::string& mount, const std::string& path, const char* file) {
  const std::string own = mount + (path == "/" ? "" : path);
  // The test is for the quota file, not just the folder: a folder that lacks `file` is passed over
  // in favour of the mount's top.
  if (exists(own + "/" + file)) return own;
  if (exists(mount + "/" + file)) return mount;
  return std::nullopt;
}

Result<std::optional<unsigned>> quotaV1(const std::string& dir) {
  auto quotaText = readSmallFile(dir + "/cpu.cfs_quota_us");
  if (!quotaText) return quotaText.error();
  auto periodText = readSmallFile(dir + "/cpu.cfs_period_us");
  if (!periodText) return periodText.error();
  const auto quota = parseInt(trim(*quotaText));
  const auto period = parseInt(trim(*periodText));
  if (!quota) return Error("parse " + dir + "/cpu.cfs_quota_us: \"" + std::string(trim(*quotaText)) + "\" is not a number");
  if (!period || *period <= 0) {
    return Error("parse " + dir + "/cpu.cfs_period_us: \"" + std::string(trim(*periodText)) + "\" is not a period");
  }
  // A negative quota is how cgroup v1 says "no limit". The period has been checked by now, so a
  // bad period is an error even without a limit.
  if (*quota < 0) return std::optional<unsigned>();
  return std::optional<unsigned>(processorsFor(*quota, *period));
}

Result<std::optional<unsigned>> quotaV2(const std::string& dir) {
  const std::string file = dir + "/cpu.max";
  auto text = readSmallFile(file);
  if (!text) return text.error();
  const std::string_view line = trim(*text);
  const auto space = line.find(' ');
  const auto quotaField = line.substr(0, space);
  // The period may be left out and then counts as 100000: "200000" alone gives 2 processors, as
  // does "200000 100000".
  const auto periodField = space == std::string_view::npos ? std::string_view("100000") : line.substr(space + 1);
  const auto period = parseInt(periodField);
  if (!period || *period <= 0) return Error("parse " + file + ": \"" + std::string(line) + "\" has no valid period");
  // Must come before parseInt, which would reject "max" as a number.
  if (quotaField == "max") return std::optional<unsigned>();
  const auto quota = parseInt(quotaField);
  if (!quota || *quota <= 0) return Error("parse " + file + ": \"" + std::string(line) + "\" has no valid quota");
  return std::optional<unsigned>(processorsFor(*quota, *period));
}

unsigned affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1U;
}

}  // namespace

Result<std::optional<unsigned>> cpuQuotaFrom(const std::string& root) {
  auto lines = readCgroupLines(root + "/proc/self/cgroup");
  if (!lines) return lines.error();
  const std::string base = root + "/sys/fs/cgroup";
  // cgroup v1: the hierarchy that carries the cpu controller, mounted under
  // its controller list ("cpu,cpuacct") or the controller's own name.
  for (const auto& line : *lines) {
    if (!hasController(line.controllers, "cpu")) continue;
    for (const std::string& mount : {base + "/" + line.controllers, base + "/cpu"}) {
      // The first folder with a quota file decides. An error or "no limit" from it is returned as
      // it is, and no other mount or v2 file is tried.
      if (auto dir = cgroupFolder(mount, line.path, "cpu.cfs_quota_us")) return quotaV1(*dir);
    }
  }
  // cgroup v2: the unified line "0::/path", mounted at the top (pure v2) or
  // at "unified" (hybrid).
  for (const auto& line : *lines) {
    if (!line.controllers.empty()) continue;
    for (const std::string& mount : {base, base + "/unified"}) {
      if (auto dir = cgroupFolder(mount, line.path, "cpu.max")) return quotaV2(*dir);
    }
  }
  return std::optional<unsigned>();
}

void capThreadsAtCpuQuota(const std::string& root) {
  auto quota = cpuQuotaFrom(root);
  if (!quota) {
    writeStdout("error setting max procs: " + quota.error().text() + "\n");
    return;
  }
  // The first dereference opens the Result, the second the optional. Without a quota the earlier
  // cap stays.
  if (*quota) g_quotaCap.store(**quota);
}

unsigned cpuQuotaCap() { return g_quotaCap.load(); }

unsigned workerThreadLimit() {
  unsigned n = affinityProcessors();
  const unsigned cap = g_quotaCap.load();
  // With 8 processors and a cap of 2 the result is 2; a cap of 16 leaves it at 8.
  if (cap != 0 && cap < n) n = cap;
  return n < 1 ? 1U : n;
}

}  // namespace qv6
