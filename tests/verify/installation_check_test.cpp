/*
 * Builds a small installation in a temporary folder together with the record that describes it,
 * changes something on disk and compares what checkInstallation reports. Installed is the shared
 * starting point: its constructor writes the files and fills the record, and check passes the
 * matching paths, unit text and owner. The findings are compared as whole vectors, so their order
 * and their problem lists count, except in the counting test, which looks at the totals first.
 * Files under root, the two units and the setup program are separate inputs, and only the recorded
 * files are included in the checked count.
 */
#include "verify/installation_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// A small installation and its record, owned by whoever runs the test.
struct Installed {
  Installed() {
    for (const char* folder : {"root/bin", "root/data/roots/admin", "root/data/templates", "units", "usrbin"}) {
      fs::create_directories(dir / folder);
    }
    put("bin/marlod", "program", 0755);
    put("data/roots/admin/index.html", "<html>", 0644);
    put("data/templates/notification.txt", "note", 0644);
    writeFile(dir / "units/qv6-webrest.service", "unit");
    writeFile(dir / "units/qv6-marlodb.service", "db unit");
    writeFile(dir / "usrbin/qv6-setup", "setup");
    // Parent folders are listed one by one: data and data/roots have their own entries beside
    // data/roots/admin.
    record.folders = {"bin", "data", "data/roots", "data/roots/admin", "data/templates"};
    record.setupProgramSha256 = sha256Hex("setup");
  }
  void put(const std::string& path, const std::string& content, unsigned mode) {
    // The mode is set after writing, because the mode of a newly created file depends on the umask
    // of whoever runs the test.
    writeFile(dir / ("root/" + path), content);
    ::chmod((dir / ("root/" + path)).c_str(), mode);
    record.files.push_back({.path = path, .size = content.size(), .mode = mode, .sha256 = sha256Hex(content)});
    // Sorting after each addition keeps the record in path order, whatever the order of the put
    // calls.
    std::sort(record.files.begin(), record.files.end(),
              [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
  }
  CheckResult check(unsigned threads) const {
    // The effective user and group are those that the new files normally get, so the ownership
    // check can pass without root rights.
    return checkInstallation(record, {.root = dir / "root",
                                      .webRestUnit = dir / "units/qv6-webrest.service",
                                      .databaseUnit = dir / "units/qv6-marlodb.service",
                                      .setupProgram = dir / "usrbin/qv6-setup",
                                      .webRestUnitText = "unit",
                                      .threads = threads,
                                      .owner = ::geteuid(),
                                      .group = ::getegid()});
  }
  ScopedTempDir dir;
  InstallRecord record;
};

TEST(InstallationCheck, AnIntactInstallationHasNoFindings) {
  Installed installed;
  // One thread and four must give the same result, so the outcome may not depend on how the work
  // is divided.
  for (unsigned threads : {1U, 4U}) {
    const CheckResult result = installed.check(threads);
    EXPECT_EQ(result.checked, 3u);
    EXPECT_EQ(result.findings, std::vector<Finding>{});
  }
}

TEST(InstallationCheck, ALinkedFolderIsNotEnteredAndNothingBelowItIsRead) {
  Installed installed;
  // data/roots swapped for a link to an identical copy: every file below it
  // is of another kind, the folder too, and the copy is never looked at.
  fs::rename(installed.dir / "root/data/roots", installed.dir / "copy");
  fs::create_symlink(installed.dir / "copy", installed.dir / "root/data/roots");
  // A second, unrelated change shows that the linked folder does not stop the check of the units,
  // whose finding comes after those below root.
  fs::remove(installed.dir / "units/qv6-marlodb.service");
  const std::string root = installed.dir / "root";
  const std::vector<Finding> expected = {
      {.path = root + "/data/roots", .problems = {"kind"}},
      {.path = root + "/data/roots/admin", .problems = {"kind"}},
      {.path = root + "/data/roots/admin/index.html", .problems = {"kind"}},
      {.path = installed.dir / "units/qv6-marlodb.service", .problems = {"missing"}},
  };
  EXPECT_EQ(installed.check(2).findings, expected);
}

TEST(InstallationCheck, AnExtraFolderIsReportedOnceAndALinkInAnOwnedFolderIsExtra) {
  Installed installed;
  // Only "new" is expected among the findings: "deeper" lies inside a folder already reported as
  // extra.
  fs::create_directories(installed.dir / "root/data/templates/new/deeper");
  fs::create_symlink("/etc/passwd", installed.dir / "root/bin/passwd");
  writeFile(installed.dir / "root/data/other.txt", "not in an owned folder");
  const std::string root = installed.dir / "root";
  const std::vector<Finding> expected = {
      {.path = root + "/bin/passwd", .problems = {"extra"}},
      {.path = root + "/data/templates/new", .problems = {"extra"}},
  };
  EXPECT_EQ(installed.check(1).findings, expected);
}

// A link at the root is one finding that names its target; a file that
// differs is counted once among the checked files, however many problems it
// has, and findings outside the files are not counted as files.
TEST(InstallationCheck, FilesAndFindingsAreCountedApartAndALinkedRootIsNamed) {
  Installed installed;
  // "changed" is as long as "program", so the size still matches; the digest and the mode set next
  // are what differ. Both belong to one file, so differ is 1, and the setup program adds the
  // second finding.
  writeFile(installed.dir / "root/bin/marlod", "changed");
  ::chmod((installed.dir / "root/bin/marlod").c_str(), 0777);
  writeFile(installed.dir / "usrbin/qv6-setup", "tampered");
  CheckResult result = installed.check(2);
  EXPECT_EQ(result.checked, 3u);
  EXPECT_EQ(result.differ, 1u);
  EXPECT_EQ(result.findings.size(), 2u);
  EXPECT_EQ(result.rootLink, std::nullopt);

  fs::rename(installed.dir / "root", installed.dir / "moved");
  fs::create_symlink(installed.dir / "moved", installed.dir / "root");
  result = installed.check(2);
  EXPECT_EQ(result.rootLink, installed.dir / "moved");
  // With the root itself a link, none of the three recorded files is checked, although an
  // identical tree lies behind the link.
  EXPECT_EQ(result.checked, 0u);
  EXPECT_EQ(result.findings, (std::vector<Finding>{{.path = installed.dir / "root", .problems = {"kind"}}}));
}

}  // namespace
}  // namespace qv6
