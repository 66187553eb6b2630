/*
 * Lays out imitation proc and cgroup files in a temporary directory and passes it as the root, so
 * quota reading can be checked without depending on the host. A result is a whole number of CPUs,
 * no value where no quota applies, or an error where the information is missing or malformed. One
 * test uses the real system instead, through an empty root. The last test runs the start-up step,
 * whose cap outlives the call, so its two runs must stay in order: the second expects the cap left
 * by the first.
 */
#include "base/cpu_quota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace qv6 {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// A fake root: the given files (path below the root → content).
void layOut(const ScopedTempDir& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    // Quota and period files share a folder, so this often meets one that already exists;
    // create_directories accepts that.
    std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
    writeFile(root / path, content);
  }
}

struct QuotaCase {
  const char* name;
  std::map<std::string, std::string> files;
  // An empty value means that no quota is set. A failed read is told apart by the error in the
  // result itself.
  std::optional<unsigned> want;
};

TEST(CpuQuotaTest, ReadsTheQuotaOfCgroupV1AndV2) {
  // The quota divided by the period is rounded down, but never below one: 250000 / 100000 gives 2,
  // and 50000 / 100000 gives 1 rather than 0. "-1" in v1 and "max" in v2 mean no quota. In the
  // container row the path /docker/abc has no folder below the mount, so the files at the mount's
  // top supply 300000 / 100000 = 3.
  const QuotaCase cases[] = {
      {"v1 no quota",
       {{"proc/self/cgroup", "4:memory:/x\n2:cpuacct:/\n1:cpu:/\n0::/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 1.5 CPUs in its own cgroup",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/job/7\n0::/\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/7/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/7/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1U},
      {"v1 container view: the mount's top",
       {{"proc/self/cgroup", "1:cpu:/docker/abc\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3U},
      {"v1 quota below one CPU", 
       {{"proc/self/cgroup", "1:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1U},
      {"v2 no quota", {{"proc/self/cgroup", "0::/user.slice\n"}, {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 1.5 CPUs", {{"proc/self/cgroup", "0::/a/b\n"}, {"sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}}, 1U},
      {"v2 2.5 CPUs, hybrid mount",
       {{"proc/self/cgroup", "1:name=systemd:/\n0::/s\n"}, {"sys/fs/cgroup/unified/s/cpu.max", "250000 100000\n"}},
       2U},
      {"no cpu controller files", {{"proc/self/cgroup", "1:cpu:/\n0::/\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each row keeps one layout's files from answering for the next, for example
    // v1 files left behind for a v2 row.
    ScopedTempDir root;
    layOut(root, c.files);
    auto got = cpuQuotaFrom(root.path());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CpuQuotaTest, UnreadableOrMalformedInformationIsAnError) {
  // Having no controller files at all counts as no quota in the test above, but a quota file
  // without its period is an error here.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    const char* textPart;
  } cases[] = {
      {"no /proc/self/cgroup", {}, "proc/self/cgroup: no such file or directory"},
      {"malformed cgroup line", {{"proc/self/cgroup", "garbage\n"}}, "malformed line"},
      {"v1 quota not a number",
       {{"proc/self/cgroup", "1:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "lots\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       "is not a number"},
      {"v1 period missing", {{"proc/self/cgroup", "1:cpu:/\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"}},
       "cpu.cfs_period_us: no such file or directory"},
      {"v2 zero period", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 0\n"}}, "no valid period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    layOut(root, c.files);
    auto got = cpuQuotaFrom(root.path());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.textPart), std::string::npos) << got.error().text();
  }
}

TEST(CpuQuotaTest, TheRunningProcessHasAnAnswerAndAWorkerLimit) {
  // On any Linux host the step must not fail: this is what keeps a normal run
  // free of the "error setting max procs" line.
  auto got = cpuQuotaFrom("");
  // With an empty root the paths begin at the real /proc and /sys, so only success can be
  // expected, not a particular number.
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_GE(workerThreadLimit(), 1U);
}

// Runs the start-up step on `root` with standard output sent to a file.
std::string startUpOutput(const std::string& root, const ScopedTempDir& tmp) {
  // Text still buffered from earlier output would otherwise reach the file once descriptor 1 is
  // redirected, and be taken for output of the step.
  std::fflush(stdout);
  const int saved = ::dup(1);
  // Both runs of the test below use the same file name, so truncating keeps the first run's output
  // out of the second result.
  auto out = openFile((tmp / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out->get(), 1);
  capThreadsAtCpuQuota(root);
  ::dup2(saved, 1);
  ::close(saved);
  return testing::readFile(tmp / "stdout");
}

TEST(CpuQuotaTest, StartUpStepCapsWorkersOrPrintsTheReason) {
  ScopedTempDir tmp;
  ScopedTempDir quota;
  layOut(quota, {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "150000 100000\n"}});
  EXPECT_EQ(startUpOutput(quota.path(), tmp), "");
  // 150000 / 100000 is 1.5 CPUs, rounded down to 1, and the worker limit has to follow that cap.
  EXPECT_EQ(cpuQuotaCap(), 1U);
  EXPECT_EQ(workerThreadLimit(), 1U);

  ScopedTempDir broken;
  EXPECT_EQ(startUpOutput(broken.path(), tmp),
            "error setting max procs: open " + broken.path() + "/proc/self/cgroup: no such file or directory\n");
  EXPECT_EQ(cpuQuotaCap(), 1U) << "an unreadable quota leaves the cap unchanged";
}

}  // namespace
}  // namespace qv6
