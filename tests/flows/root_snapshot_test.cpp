#include "flows/root_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "files/remove_tree.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// What a run adds below a root that is a folder by then.
void addWhatARunMakes(const std::string& root) {
  fs::create_directories(root + "/bin");
  writeFile(root + "/bin/marlod", "program");
  fs::create_directories(root + "/data/db");
  writeFile(root + "/data/db/server.key", "key");
}

// Per state of the root before a run: what the snapshot records, and what
// the removal of the run's work leaves (the listing below the root, or
// "absent").
TEST(RootSnapshotTest, TheRunsWorkIsRemovedAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> arrange;
    RootSnapshot expected;
    std::vector<std::string> left;  // empty with `gone`
    bool gone = false;
  };
  const std::vector<Case> cases = {
      {"no root", [](const std::string&, const std::string&) {}, RootSnapshot{}, {}, true},
      {"a plain file", [](const std::string& root, const std::string&) { writeFile(root, "the operator's"); },
       RootSnapshot{true, false, false, {}}, {}},
      {"an empty folder", [](const std::string& root, const std::string&) { fs::create_directories(root); },
       RootSnapshot{true, true, false, {}}, {}},
      {"a folder with notes, an empty data folder and a link out",
       [](const std::string& root, const std::string& outside) {
         fs::create_directories(root + "/data");
         writeFile(root + "/notes.txt", "notes");
         fs::create_directory_symlink(outside, root + "/data/elsewhere");
       },
       RootSnapshot{true, true, false, {"data", "data/elsewhere", "notes.txt"}},
       {"data", "data/elsewhere", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    const std::string root = tmp / "ServerV6";
    const std::string outside = tmp / "outside";
    fs::create_directories(outside);
    writeFile(outside + "/keep.txt", "outside");
    c.arrange(root, outside);

    auto before = takeRootSnapshot(root);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(*before, c.expected);
    if (!before->existed || before->folder) addWhatARunMakes(root);

    EXPECT_FALSE(removeWhatTheRunMade(root, *before));
    if (c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    } else if (!before->folder) {
      EXPECT_EQ(readFile(root), "the operator's");
    } else {
      auto left = listBelow(root);
      ASSERT_TRUE(left) << left.error().text();
      EXPECT_EQ(*left, c.left);
    }
    EXPECT_EQ(readFile(outside + "/keep.txt"), "outside");
  }
}

// What was changed after a moment: only what the run added, a file named
// before the folder it lies in, what was there before never, a link never
// followed.
TEST(RootSnapshotTest, ChangesAfterAMomentAreFound) {
  ScopedTempDir tmp;
  const std::string root = tmp / "ServerV6";
  fs::create_directories(root);
  writeFile(root + "/notes.txt", "the operator's");
  auto before = takeRootSnapshot(root);
  ASSERT_TRUE(before) << before.error().text();
  addWhatARunMakes(root);
  fs::create_symlink("/etc/passwd", root + "/data/db/link");
  // Everything so far is old; the moment is "a minute ago".
  const timespec old{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0};
  const timespec moment{.tv_sec = ::time(nullptr) - 60, .tv_nsec = 0};
  auto age = [&](const std::string& relative) {
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
  };
  for (const char* relative : {"notes.txt", "bin", "bin/marlod", "data", "data/db", "data/db/server.key",
                               "data/db/link"}) {
    age(relative);
  }
  auto none = changedAfter(root, *before, moment);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);

  writeFile(root + "/notes.txt", "changed, but the operator's own");
  EXPECT_EQ(*changedAfter(root, *before, moment), std::nullopt);
  writeFile(root + "/data/db/table.dat", "written by a running database");
  EXPECT_EQ(*changedAfter(root, *before, moment), std::optional<std::string>("data/db/table.dat"));
  fs::remove(root + "/data/db/table.dat");
  EXPECT_EQ(*changedAfter(root, *before, moment), std::optional<std::string>("data/db")) << "a removal shows too";
  EXPECT_EQ(*changedAfter(tmp / "missing", RootSnapshot{}, moment), std::nullopt);
}

}  // namespace
}  // namespace qv6
