#include "logger/log_setup.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

TEST(LogLevelTest, EnvironmentTextToLevelNumber) {
  struct Case {
    const char* text;
    int number;
  };
  const Case cases[] = {
      {nullptr, 2}, {"", 2},    {"abc", 2}, {"1", 1},     {"7", 7},    {"256", 0}, {"-1", 255}, {"+4", 4},
      {"0", 0},     {"04", 4},  {" 1", 2},  {"1 ", 2},    {"+-1", 2},  {"--1", 2}, {"0x1", 2},  {"+", 2},
      {"-", 2},     {"9223372036854775807", 255},         {"9223372036854775808", 2},
      {"-9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levelNumberFromText(c.text), c.number) << (c.text ? c.text : "(unset)");
  }
}

TEST(LogPathTest, FolderFromTmpdir) {
  EXPECT_EQ(logLinkPath(nullptr), "/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath(""), "/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath("/var/tmp/"), "/var/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath("/var//tmp/./x/.."), "/var/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath("rel/dir"), "rel/dir/qv6-setup.log");
  EXPECT_EQ(logLinkPath("."), "qv6-setup.log");
  EXPECT_EQ(logLinkPath("/"), "/qv6-setup.log");
}

TEST(LogPathTest, DatedNameUsesUtc) {
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1758104198));
  EXPECT_EQ(datedLogName(when), "qv6-setup.2025-09-17T10-16-38.log");
}

struct LogFolder {
  ScopedTempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1758104198));
  LogFileSink sink{dir.path(), [this] { return now; }};
  std::string dated() const { return dir / "qv6-setup.2025-09-17T10-16-38.log"; }
};

TEST(LogFileSinkTest, OpensOnFirstLineAndLinksToIt) {
  LogFolder f;
  EXPECT_FALSE(fs::exists(f.dated()));  // nothing until a line is written
  f.sink.write(logger::Level::Info, "Starting installer");
  f.sink.write(logger::Level::Error, "boom");
  std::string content = testing::readFile(f.dated());
  EXPECT_NE(content.find("\"level\":\"info\",\"message\":\"Starting installer\"}\n{"), std::string::npos) << content;
  EXPECT_NE(content.find("\"level\":\"error\",\"message\":\"boom\"}\n"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(f.dir / "qv6-setup.log"), "qv6-setup.2025-09-17T10-16-38.log");
  struct stat st {};
  ASSERT_EQ(::stat(f.dated().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(LogFileSinkTest, KeepsOnlyItsOwnDatedLog) {
  LogFolder f;
  for (const char* old : {"qv6-setup.2020-01-01T00-00-00.log", "qv6-setup.2021-01-01T00-00-00.log.gz",
                          "qv6-setup.error.log", "qv6-setup.notes.txt", "other.log"}) {
    testing::writeFile(f.dir / old, "old");
  }
  testing::writeFile(f.dir / "qv6-setup.log", "a file where the link goes");
  f.sink.write(logger::Level::Info, "line");
  EXPECT_FALSE(fs::exists(f.dir / "qv6-setup.2020-01-01T00-00-00.log"));
  EXPECT_FALSE(fs::exists(f.dir / "qv6-setup.2021-01-01T00-00-00.log.gz"));
  EXPECT_TRUE(fs::exists(f.dir / "qv6-setup.error.log"));
  EXPECT_TRUE(fs::exists(f.dir / "qv6-setup.notes.txt"));
  EXPECT_TRUE(fs::exists(f.dir / "other.log"));
  EXPECT_TRUE(fs::exists(f.dated()));
  EXPECT_TRUE(fs::is_symlink(f.dir / "qv6-setup.log"));
}

TEST(LogFileSinkTest, NeverWritesThroughWhatIsPlantedAtTheDatedName) {
  ScopedTempDir outside;
  const std::string target = outside / "victim";
  testing::writeFile(target, "precious");

  LogFolder linked;
  fs::create_symlink(target, linked.dated());
  linked.sink.write(logger::Level::Info, "line");
  EXPECT_EQ(testing::readFile(target), "precious");
  EXPECT_FALSE(fs::exists(linked.dir / "qv6-setup.log"));

  LogFolder fifo;
  ASSERT_EQ(::mkfifo(fifo.dated().c_str(), 0644), 0);
  fifo.sink.write(logger::Level::Info, "line");  // must not hang
  EXPECT_TRUE(fs::is_fifo(fifo.dated()));

  LogFolder folder;
  fs::create_directory(folder.dated());
  folder.sink.write(logger::Level::Info, "line");
  EXPECT_TRUE(fs::is_directory(folder.dated()));
}

TEST(LogFileSinkTest, MissingFolderLosesTheLineAndRetries) {
  ScopedTempDir dir;
  const std::string folder = dir / "later";
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1758104198));
  LogFileSink sink(folder, [&] { return now; });
  sink.write(logger::Level::Info, "lost");
  fs::create_directory(folder);
  sink.write(logger::Level::Info, "kept");
  std::string content = testing::readFile(folder + "/qv6-setup.2025-09-17T10-16-38.log");
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_NE(content.find("kept"), std::string::npos);
}

}  // namespace
}  // namespace qv6
