/*
 * Checks the log level read from text, the log's path and dated name, and the file sink that
 * writes the log. The sink gets its folder, clock and warning callback from the test, so a fixed
 * time gives a known file name. Writing a line creates the dated file, while runLockHeld allows
 * the link to be made and old logs to be deleted, and the two calls may come in either order. The
 * remaining tests put obstacles at the dated name or make the folder unusable.
 */
#include "logger/log_setup.h"

#include <filesystem>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// The whole text must be a decimal number with at most one sign that fits in 64 signed bits,
// otherwise the result is 2. A number that parses keeps its low eight bits: 256 gives 0, -1 gives
// 255, and the largest 64-bit value gives 255 while one more no longer fits and gives 2.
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

// An unset and an empty variable both fall back to /tmp. The path is tidied as text, so
// "/var//tmp/./x/.." becomes "/var/tmp" without x having to exist, and "." leaves the bare file
// name.
TEST(LogPathTest, FolderFromTmpdir) {
  EXPECT_EQ(logLinkPath(nullptr), "/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath(""), "/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath("/var/tmp/"), "/var/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath("/var//tmp/./x/.."), "/var/tmp/qv6-setup.log");
  EXPECT_EQ(logLinkPath("rel/dir"), "rel/dir/qv6-setup.log");
  EXPECT_EQ(logLinkPath("."), "qv6-setup.log");
  EXPECT_EQ(logLinkPath("/"), "/qv6-setup.log");
}

// 1758104198 seconds after the epoch is 10:16:38 UTC on 17 September 2025. The name has dashes in
// place of the colons of the time.
TEST(LogPathTest, DatedNameUsesUtc) {
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1758104198));
  EXPECT_EQ(datedLogName(when), "qv6-setup.2025-09-17T10-16-38.log");
}

// The sink is declared last because it is built from dir and its callbacks use now and warnings
// through this. It is also destroyed first, while they still exist. The captured this means an
// object must stay where it was built.
struct LogFolder {
  ScopedTempDir dir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1758104198));
  std::vector<std::string> warnings;
  LogFileSink sink{dir.path(), [this] { return now; }, [this](std::string_view w) { warnings.emplace_back(w); }};
  std::string dated() const { return dir / "qv6-setup.2025-09-17T10-16-38.log"; }
};

TEST(LogFileSinkTest, OpensOnFirstLineAndLinksToItOnceTheLockIsHeld) {
  LogFolder f;
  EXPECT_FALSE(fs::exists(f.dated()));  // nothing until a line is written
  f.sink.write(logger::Level::Info, "Starting installer");
  EXPECT_FALSE(fs::is_symlink(f.dir / "qv6-setup.log")) << "no link before the run lock is held";
  // The file already exists here, so this call has to make the link itself instead of leaving it
  // to the next write.
  f.sink.runLockHeld();
  f.sink.write(logger::Level::Error, "boom");
  std::string content = testing::readFile(f.dated());
  EXPECT_NE(content.find("\"level\":\"info\",\"message\":\"Starting installer\"}\n{"), std::string::npos) << content;
  EXPECT_NE(content.find("\"level\":\"error\",\"message\":\"boom\"}\n"), std::string::npos);
  // The link holds the bare file name, not a full path, so it resolves within its own folder.
  EXPECT_EQ(fs::read_symlink(f.dir / "qv6-setup.log"), "qv6-setup.2025-09-17T10-16-38.log");
  struct stat st {};
  ASSERT_EQ(::stat(f.dated().c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_TRUE(f.warnings.empty());

  // Lock held before the first line: link made when the file is.
  LogFolder early;
  early.sink.runLockHeld();
  early.sink.write(logger::Level::Info, "line");
  EXPECT_EQ(fs::read_symlink(early.dir / "qv6-setup.log"), "qv6-setup.2025-09-17T10-16-38.log");
}

// Other logs are deleted only once the run holds the lock: until then the
// link and every other log stay as they are.
TEST(LogFileSinkTest, KeepsOnlyItsOwnDatedLogOnceTheLockIsHeld) {
  LogFolder f;
  // The first two names carry a date and end in .log or .log.gz, so they count as old logs. The
  // other three lack the date or the prefix and must survive.
  for (const char* old : {"qv6-setup.2020-01-01T00-00-00.log", "qv6-setup.2021-01-01T00-00-00.log.gz",
                          "qv6-setup.error.log", "qv6-setup.notes.txt", "other.log"}) {
    testing::writeFile(f.dir / old, "old");
  }
  fs::create_symlink("qv6-setup.2020-01-01T00-00-00.log", f.dir / "qv6-setup.log");
  f.sink.write(logger::Level::Info, "line");
  EXPECT_TRUE(fs::exists(f.dir / "qv6-setup.2020-01-01T00-00-00.log")) << "deleted before the lock";
  EXPECT_EQ(fs::read_symlink(f.dir / "qv6-setup.log"), "qv6-setup.2020-01-01T00-00-00.log");

  // One call does the whole handover: it deletes the old dated logs, keeps the file this sink has
  // open, and moves the link from the 2020 log to the current one.
  f.sink.runLockHeld();
  EXPECT_FALSE(fs::exists(f.dir / "qv6-setup.2020-01-01T00-00-00.log"));
  EXPECT_FALSE(fs::exists(f.dir / "qv6-setup.2021-01-01T00-00-00.log.gz"));
  EXPECT_TRUE(fs::exists(f.dir / "qv6-setup.error.log"));
  EXPECT_TRUE(fs::exists(f.dir / "qv6-setup.notes.txt"));
  EXPECT_TRUE(fs::exists(f.dir / "other.log"));
  EXPECT_TRUE(fs::exists(f.dated()));
  EXPECT_EQ(fs::read_symlink(f.dir / "qv6-setup.log"), "qv6-setup.2025-09-17T10-16-38.log");

  LogFolder fileAtLink;
  // A regular file at the link's name does not block the link; it is replaced.
  testing::writeFile(fileAtLink.dir / "qv6-setup.log", "a file where the link goes");
  fileAtLink.sink.runLockHeld();
  fileAtLink.sink.write(logger::Level::Info, "line");
  EXPECT_TRUE(fs::is_symlink(fileAtLink.dir / "qv6-setup.log"));
}

// Whatever is at the dated name (a file of another run or user, a link, a
// FIFO, a folder) gets no line and keeps its content: the log takes the next
// free suffixed name.
TEST(LogFileSinkTest, NeverWritesIntoWhatIsAlreadyAtTheDatedName) {
  // The link's target lives in a separate folder, so neither the sink's clean-up nor the removal
  // of the log folder can touch it.
  ScopedTempDir outside;
  const std::string target = outside / "victim";
  testing::writeFile(target, "precious");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a link", [&](const std::string& at) { fs::create_symlink(target, at); }},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }},
      {"a file open to all", [](const std::string& at) {
         testing::writeFile(at, "theirs");
         ::chmod(at.c_str(), 0666);
       }},
      {"a file of the same user", [](const std::string& at) { testing::writeFile(at, "theirs"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFolder f;
    c.plant(f.dated());
    // Taking the plain name and the .1 name as well forces the sink on to .2, which shows that it
    // keeps counting past the first clash.
    c.plant(f.dir / "qv6-setup.2025-09-17T10-16-38.1.log");
    f.sink.runLockHeld();
    // Opening a FIFO for writing normally blocks until something opens it for reading, and nothing
    // does here.
    f.sink.write(logger::Level::Info, "line");  // must not hang on the FIFO
    const std::string own = f.dir / "qv6-setup.2025-09-17T10-16-38.2.log";
    EXPECT_NE(testing::readFile(own).find("line"), std::string::npos);
    EXPECT_EQ(fs::read_symlink(f.dir / "qv6-setup.log"), "qv6-setup.2025-09-17T10-16-38.2.log");
    EXPECT_EQ(testing::readFile(target), "precious");
    // is_regular_file follows links, so the link case would pass it through the target, whose
    // content is "precious" and not "theirs"; the second test keeps that case out.
    if (fs::is_regular_file(f.dated()) && !fs::is_symlink(f.dated())) {
      // The clean-up may delete the planted files, but never writes into them.
      EXPECT_EQ(testing::readFile(f.dated()), "theirs");
    }
    EXPECT_TRUE(f.warnings.empty());
  }
}

// A folder that cannot hold the log gives one warning naming it and the
// reason, however many lines are lost; a folder made later is used.
TEST(LogFileSinkTest, AnUnusableFolderWarnsOnceAndRetries) {
  ScopedTempDir dir;
  testing::writeFile(dir / "file", "");
  struct Case {
    std::string folder;
    std::string reason;
  };
  // "later" has not been created yet, and "file" is a regular file used as a folder, which gives
  // the two different system errors.
  const Case cases[] = {
      {dir / "later", "no such file or directory"},
      {dir / "file", "not a directory"},
  };
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1758104198));
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    LogFileSink sink(c.folder, [&] { return now; }, [&](std::string_view w) { warnings.emplace_back(w); });
    sink.write(logger::Level::Info, "lost");
    sink.write(logger::Level::Info, "lost too");
    // Two lines are lost but the vector must hold exactly one warning, so a repeated one fails the
    // comparison too.
    EXPECT_EQ(warnings, std::vector<std::string>{"Warning: the installer log cannot be written in " + c.folder +
                                                 ": " + c.reason});
  }
  fs::create_directory(dir / "later");
  std::vector<std::string> warnings;
  // Uses a new sink on the path that failed above: now that the folder exists, the line is written
  // and no warning comes.
  LogFileSink sink(dir / "later", [&] { return now; }, [&](std::string_view w) { warnings.emplace_back(w); });
  sink.write(logger::Level::Info, "kept");
  EXPECT_NE(testing::readFile(dir / "later/qv6-setup.2025-09-17T10-16-38.log").find("kept"), std::string::npos);
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace qv6
