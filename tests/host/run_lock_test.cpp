/*
 * Takes the run lock on temporary paths and checks who gets it, when it is released and what is
 * refused. The lock lives as long as the object that acquireRunLock returns, so the tests control
 * it by scope. Each refusal must name the path and its reason.
 */
#include "host/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

TEST(RunLockTest, OneHolderAtATimeAndReleasedWithTheHolder) {
  ScopedTempDir dir;
  const std::string path = dir / "qv6-setup.lock";
  {
    // Held until the end of this block. The second attempt comes from the same process and is
    // still refused, so the lock must be of a kind that conflicts within one process.
    auto first = acquireRunLock(path);
    ASSERT_TRUE(first) << first.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto second = acquireRunLock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), path + ": another setup run is in progress");
  }
  EXPECT_TRUE(acquireRunLock(path)) << "released when the holder ends";
  EXPECT_TRUE(fs::is_regular_file(path)) << "the lock file stays";
}

// Whatever else is at the lock's path is refused by name, never opened
// through.
TEST(RunLockTest, OnlyARegularFileIsLocked) {
  ScopedTempDir dir;
  testing::writeFile(dir / "target", "untouched");
  const std::string link = dir / "link.lock";
  ASSERT_EQ(::symlink((dir / "target").c_str(), link.c_str()), 0);
  const std::string dangling = dir / "dangling.lock";
  // The target does not exist, so an open that creates files and follows links would make it. The
  // check after the loop shows that this did not happen.
  ASSERT_EQ(::symlink((dir / "created-through-link").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir / "folder.lock";
  fs::create_directory(folder);

  struct Case {
    std::string path;
    std::string kind;
  };
  const Case cases[] = {
      {link, "a symbolic link"},
      {dangling, "a symbolic link"},
      {fifo, "a FIFO"},
      {folder, "a folder"},
  };
  for (const Case& c : cases) {
    auto lock = acquireRunLock(c.path);
    ASSERT_FALSE(lock) << c.path;
    EXPECT_EQ(lock.error().text(), c.path + ": " + c.kind + " is in the lock's place, not a regular file; remove it");
  }
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));
  EXPECT_EQ(testing::readFile(dir / "target"), "untouched");
}

// A lock file that another user owns is not used.
TEST(RunLockTest, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ScopedTempDir dir;
  const std::string path = dir / "qv6-setup.lock";
  testing::writeFile(path, "");
  // Gives the file to an ID other than root's, which only a privileged process can do; hence the
  // skip above.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto lock = acquireRunLock(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), path + ": owned by user 65534, not by the user running setup; remove it");
}

}  // namespace
}  // namespace qv6
