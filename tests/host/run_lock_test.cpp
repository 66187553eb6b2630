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

TEST(RunLockTest, OnlyARegularFileIsLocked) {
  ScopedTempDir dir;
  testing::writeFile(dir / "target", "untouched");
  const std::string link = dir / "link.lock";
  ASSERT_EQ(::symlink((dir / "target").c_str(), link.c_str()), 0);
  auto viaLink = acquireRunLock(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text(), "open " + link + ": too many levels of symbolic links");

  const std::string dangling = dir / "dangling.lock";
  ASSERT_EQ(::symlink((dir / "created-through-link").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(acquireRunLock(dangling));
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));

  const std::string fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viaFifo = acquireRunLock(fifo);
  ASSERT_FALSE(viaFifo);
  EXPECT_EQ(viaFifo.error().text(), fifo + ": not a regular file");

  fs::create_directory(dir / "folder.lock");
  EXPECT_FALSE(acquireRunLock(dir / "folder.lock"));
  EXPECT_EQ(testing::readFile(dir / "target"), "untouched");
}

}  // namespace
}  // namespace qv6
