/*
 * Checks the removal of folder trees: removeTree takes a whole tree, removeCreatedBelow spares
 * what its callback accepts, and listBelow supplies the list for that callback. The fixture keeps
 * a folder outside the tree with one file in it, and tests that plant links or mounts leading
 * there read the file afterwards to show that nothing was followed. Tests that mount something run
 * that part through inPrivateMountNamespace and report by return value: 0 for success, 1 for a
 * failure and 77 for a mount that was not possible, which becomes a skip.
 */
#include "files/remove_tree.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using testing::inPrivateMountNamespace;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// lstat looks at the entry itself, so a dangling link counts as existing and a link is not
// mistaken for its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// SetUp creates only the outside folder. Each test makes root itself, as a folder, a link or a
// file, or leaves it missing. tmp must stay the first member because the two paths are built from
// it.
struct RemoveTreeTest : ::testing::Test {
  ScopedTempDir tmp;
  std::string root = tmp / "ServerV6";
  std::string outside = tmp / "outside";

  void SetUp() override {
    makeDir(outside);
    writeFile(outside + "/keep.txt", "outside");
  }
};

TEST_F(RemoveTreeTest, RemovesNestedFoldersFilesAndLinksButNoLinkTargets) {
  makeDir(root);
  std::string deep = root;
  // Each round extends the same path, giving 40 folders inside one another with a file in each;
  // deep ends at the innermost, where a link is planted later.
  for (int i = 0; i < 40; ++i) {
    deep += "/level" + std::to_string(i);
    makeDir(deep);
    writeFile(deep + "/file", "x");
  }
  makeDir(root + "/data");
  makeDir(root + "/data/empty");
  ::mkfifo((root + "/data/fifo").c_str(), 0600);
  writeFile(root + "/data/readonly", "x");
  ::chmod((root + "/data/readonly").c_str(), 0400);
  // Links planted inside the tree, pointing out of it.
  makeLink(outside, root + "/data/to-outside-folder");
  makeLink(outside + "/keep.txt", root + "/data/to-outside-file");
  makeLink(outside, deep + "/deep-link");
  makeLink(root + "/missing", root + "/dangling");

  ASSERT_FALSE(removeTree(root));
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(readFile(outside + "/keep.txt"), "outside");
  EXPECT_TRUE(exists(outside));
}

TEST_F(RemoveTreeTest, TopThatIsALinkLosesOnlyTheLink) {
  makeLink(outside, root);
  ASSERT_FALSE(removeTree(root));
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(readFile(outside + "/keep.txt"), "outside");

  makeLink(outside, root);
  ASSERT_FALSE(removeTree(root + "/")) << "a trailing slash does not make it follow the link";
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(readFile(outside + "/keep.txt"), "outside");
}

TEST_F(RemoveTreeTest, MissingTopIsSuccessAndAFileTopIsRemoved) {
  EXPECT_FALSE(removeTree(root));
  // A missing parent counts as already removed too, unlike a parent that is a file, which is an
  // error (ENOTDIR) in the next test.
  EXPECT_FALSE(removeTree(tmp / "no/such/parent"));
  writeFile(root, "a file");
  EXPECT_FALSE(removeTree(root));
  EXPECT_FALSE(exists(root));
}

TEST_F(RemoveTreeTest, ErrorsNameTheCallAndThePath) {
  makeDir(root);
  writeFile(root + "/file", "x");
  Error err = removeTree(root + "/file/below");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "fstatat " + root + "/file/below: not a directory");
  EXPECT_EQ(err.sysErrno(), ENOTDIR);
}

TEST_F(RemoveTreeTest, MountPointsInsideAreLeftAndReportedWhileTheRestGoes) {
  makeDir(root);
  makeDir(root + "/a");
  writeFile(root + "/a/file", "x");
  makeDir(root + "/tmpfs");
  makeDir(root + "/bind");
  makeDir(root + "/z");
  writeFile(root + "/z/file", "x");

  const int status = inPrivateMountNamespace([&]() -> int {
    auto fail = [](const char* what) {
      std::fprintf(stderr, "child: %s\n", what);
      return 1;
    };
    if (::mount("qv6test", (root + "/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    writeFile(root + "/tmpfs/on-other-device", "x");
    // A bind mount of a folder of the same file system: same device number.
    if (::mount(outside.c_str(), (root + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;

    // The removal must go on past a busy mount point and still return an error at the end. Either
    // mount may be the one named, so both texts are accepted.
    Error err = removeTree(root);
    if (!err) return fail("no error");
    if (err.sysErrno() != EBUSY) return fail(err.text().c_str());
    const std::string busy = ": device or resource busy";
    if (err.text() != "unlinkat " + root + "/tmpfs" + busy && err.text() != "unlinkat " + root + "/bind" + busy) {
      return fail(err.text().c_str());
    }
    // Both ordinary folders must be gone, so the removal cannot have stopped at the first mount it
    // met.
    if (exists(root + "/a") || exists(root + "/z")) return fail("removable folders left");
    if (!exists(root + "/tmpfs/on-other-device")) return fail("descended into the tmpfs");
    // The bind mount shares its device number with the tree, so comparing device numbers alone
    // would not notice it and would empty the outside folder.
    if (readFile(root + "/bind/keep.txt") != "outside") return fail("descended into the bind mount");
    (void)::umount((root + "/tmpfs").c_str());
    (void)::umount((root + "/bind").c_str());
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(outside + "/keep.txt"), "outside");
}

// The rollback of a new installation over a folder that was there before:
// what the listing recorded stays (also when emptied), everything else
// goes, links are removed and never followed, and a mount point that was
// there is not entered.
TEST_F(RemoveTreeTest, ASelectiveRemovalKeepsWhatWasListedBefore) {
  makeDir(root);
  writeFile(root + "/notes.txt", "notes");
  makeDir(root + "/data");
  writeFile(root + "/data/keep.db", "data");
  makeLink(outside, root + "/data/old-link");
  makeDir(root + "/mnt");
  auto before = listBelow(root);
  ASSERT_TRUE(before) << before.error().text();
  // The paths are relative to root and sorted. The link is listed as an entry, but nothing below
  // its target is.
  EXPECT_EQ(*before, (std::vector<std::string>{"data", "data/keep.db", "data/old-link", "mnt", "notes.txt"}));

  // What a run adds: files and folders beside and below what was there,
  // a link out of the tree.
  makeDir(root + "/bin");
  writeFile(root + "/bin/marlod", "x");
  makeDir(root + "/data/roots");
  writeFile(root + "/data/roots/index.html", "x");
  writeFile(root + "/data/marlod.toml", "x");
  makeLink(outside, root + "/data/new-link");

  const int status = inPrivateMountNamespace([&]() -> int {
    auto fail = [](const std::string& what) {
      std::fprintf(stderr, "child: %s\n", what.c_str());
      return 1;
    };
    // Mounted only after the listing, so "mnt/inside" is not in the list: it survives because the
    // mount is not entered, not because the callback keeps it.
    if (::mount("qv6test", (root + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    writeFile(root + "/mnt/inside", "x");
    Error err = removeCreatedBelow(root, [&](std::string_view rel) {
      // True means keep. The callback gets paths in the form listBelow returns, relative and
      // without a leading slash, so a plain comparison is enough.
      return std::find(before->begin(), before->end(), rel) != before->end();
    });
    if (!err || err.text() != root + "/mnt: a mount point, not entered") return fail("error: " + err.text());
    auto after = listBelow(root);
    if (!after) return fail(after.error().text());
    // The tmpfs is still mounted here, so equal lists also show that listBelow does not enter it:
    // otherwise "mnt/inside" would be extra.
    if (*after != *before) return fail("left: " + fmt::format("{}", fmt::join(*after, " ")));
    if (!exists(root + "/mnt/inside")) return fail("entered the mount point");
    (void)::umount((root + "/mnt").c_str());
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(root + "/notes.txt"), "notes");
  EXPECT_EQ(readFile(root + "/data/keep.db"), "data");
  EXPECT_EQ(readFile(outside + "/keep.txt"), "outside");
  // A missing top is a success here too, as with removeTree.
  EXPECT_FALSE(removeCreatedBelow(tmp / "missing", [](std::string_view) { return false; }));
}

TEST_F(RemoveTreeTest, MountRootsAreTold) {
  makeDir(root);
  auto plain = isMountRoot(root);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(*plain);
  const int status = inPrivateMountNamespace([&]() -> int {
    if (::mount(outside.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    auto bound = isMountRoot(root);
    // An error from isMountRoot and a wrong "no" both end as 1, so the status alone does not tell
    // them apart.
    return bound && *bound ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qv6
