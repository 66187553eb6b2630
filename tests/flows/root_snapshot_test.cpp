#include "flows/root_snapshot.h"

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

}  // namespace
}  // namespace qv6
