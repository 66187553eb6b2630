#include "deploy/folder_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "deploy/copy_engine.h"
#include "deploy/file_copy.h"
#include "support/bar_capture.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::BarCapture;
using testing::FakePayloadTree;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedTempDir;
using testing::ScopedUmask;
using testing::writeFile;
using logger::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every entry below `root` as "<path> <kind> <mode> <content>", in name order;
// content longer than 16 bytes is shown by its size and hash.
std::vector<std::string> manifest(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string path = fs::relative(entry.path(), root).string();
    const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : '?';
    std::string content = kind == 'f' ? readFile(entry.path()) : std::string();
    if (content.size() > 16) content = fmt::format("{} bytes #{:x}", content.size(), std::hash<std::string>{}(content));
    lines.push_back(fmt::format("{} {} {:o} {}", path, kind, st.st_mode & 07777, content));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What one copy did: its result, log, bar and the tree it left.
struct Outcome {
  std::string error;
  std::vector<std::string> log;
  std::string bar;
  std::vector<std::string> disk;
  int opens = 0;
};

// Four folders of six small files each and one large file in the second;
// the destination of the fourth folder's third file exists beforehand.
FakePayloadTree makeTree() {
  FakePayloadTree tree;
  for (char folder : {'a', 'b', 'c', 'd'}) {
    for (int i = 0; i < 6; ++i) tree.addFile(fmt::format("roots/{}/{:02}", folder, i), fmt::format("{}{}", folder, i));
  }
  tree.addFile("roots/b/02-large", std::string(3 * kCopyChunk, 'x'));
  return tree;
}

struct FolderCopyTest : ::testing::Test {
  static constexpr int kFiles = 4 * 6 + 1;
  ScopedUmask umask{022};
  FakePayloadTree payload = makeTree();

  // Copies "roots" into a fresh folder on a budget of `threads`; `prepare`
  // lays out the destination root beforehand.
  Outcome copy(unsigned threads, const std::function<void(const std::string&)>& prepare) {
    ScopedTempDir tmp;
    const std::string out = tmp / "out";
    fs::create_directories(out + "/d");
    writeFile(out + "/d/02", "old");
    prepare(out);

    Outcome outcome;
    LogCapture log;
    BarCapture bars;
    const int before = payload.opens();
    {
      auto bar = ProgressBar::directoryBar("roots", bars.output());
      ThreadBudget budget(threads);
      outcome.error = replaceAll(copyDirUsingProgressBar(payload, bar, "roots", out, budget).text(), out, "<out>");
      bar.finish();
    }
    outcome.opens = payload.opens() - before;
    for (const std::string& line : log.lines()) outcome.log.push_back(replaceAll(line, out, "<out>"));
    outcome.bar = bars.written;
    outcome.disk = manifest(out);
    return outcome;
  }
};

// Whatever runs in parallel, the log, the bar and the tree left behind are
// those of the serial walk, on success and on a failure midway; after a
// failure the copies started ahead of it are undone and no further one is
// started.
TEST_F(FolderCopyTest, ParallelCopyLeavesExactlyWhatTheSerialWalkLeaves) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string error;  // empty: succeeds
    bool speculates;    // files after the failure are known to have been started
  };
  const std::vector<Case> cases = {
      {"every file copied", [](const std::string&) {}, "", false},
      {"a read fails midway", [this](const std::string&) { payload.failRead("roots/b/02-large"); },
       "read roots/b/02-large: input/output error", true},
      {"a folder cannot be made midway", [](const std::string& out) { writeFile(out + "/c", "in the way"); },
       "mkdir <out>/c: not a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    payload = makeTree();

    const Outcome serial = copy(1, c.prepare);
    EXPECT_EQ(serial.error, c.error);
    if (c.speculates) {
      // The large file's failing read waits until copies well past it have
      // been opened.
      payload.holdRead("roots/b/02-large", payload.opens() + serial.opens + 10);
    }
    const Outcome parallel = copy(4, c.prepare);

    EXPECT_EQ(parallel.error, serial.error);
    EXPECT_EQ(parallel.log, serial.log);
    EXPECT_EQ(parallel.bar, serial.bar);
    EXPECT_EQ(parallel.disk, serial.disk);
    EXPECT_THAT(serial.disk, ::testing::Contains("d/02 f 644 old").Times(c.error.empty() ? 0 : 1))
        << "a destination that existed is not touched ahead of its turn";
    if (c.speculates) {
      EXPECT_GT(parallel.opens, serial.opens);
      EXPECT_LT(parallel.opens, kFiles) << "nothing is started once the failure is known";
    }
  }
}

// More threads than files: the idle ones end with the copy.
TEST_F(FolderCopyTest, MoreThreadsThanFiles) {
  FakePayloadTree tiny;
  tiny.addFile("t/empty", "");
  tiny.addDir("t/folder");
  ScopedTempDir tmp;
  BarCapture bars;
  auto bar = ProgressBar::directoryBar("t", bars.output());
  ThreadBudget budget(16);
  EXPECT_FALSE(copyDirUsingProgressBar(tiny, bar, "t", tmp / "out", budget));
  bar.finish();
  EXPECT_THAT(manifest(tmp / "out"), ::testing::ElementsAre("empty f 644 ", "folder d 755 "));
}

struct DirCopyTest : ::testing::Test {
  ScopedTempDir tmp;
  LogCapture log;
  BarCapture bars;
  FakePayloadTree payload;

  std::string at(const std::string& name) const { return tmp / name; }
};

TEST_F(DirCopyTest, CopiesATreeDepthFirstAndCountsEveryEntry) {
  payload.addFile("roots/admin/index.html", "<html>");
  payload.addFile("roots/admin/assets/app.js", std::string(100 * 1024 + 3, 'j'));  // several chunks
  payload.addDir("roots/empty");
  payload.addFile("roots/setup/index.html", "");
  payload.addFile("roots/z.txt", "z");

  ASSERT_FALSE(copyDirWithProgress(payload, "roots", at("data/roots"), bars.output()));

  EXPECT_EQ(readFile(at("data/roots/admin/index.html")), "<html>");
  EXPECT_EQ(readFile(at("data/roots/admin/assets/app.js")), std::string(100 * 1024 + 3, 'j'));
  EXPECT_TRUE(localDirExists(at("data/roots/empty")));
  EXPECT_TRUE(localFileExists(at("data/roots/setup/index.html")));
  EXPECT_EQ(readFile(at("data/roots/z.txt")), "z");
  // 8 entries below roots (admin, its assets, app.js and index.html, empty,
  // setup, its index.html, z.txt); the maximum starts at 1.
  EXPECT_THAT(bars.written, HasSubstr("(9/9, "));
  EXPECT_THAT(bars.written, HasSubstr("Copying directory 'roots':"));
  EXPECT_EQ(bars.finishedBars(), 1);
  EXPECT_TRUE(log.at(Level::Error).empty());
}

TEST_F(DirCopyTest, EmptyPayloadFolderIsCreatedAndEndsItsBarAtOneOfOne) {
  payload.addDir("templates");
  ASSERT_FALSE(copyDirWithProgress(payload, "templates", at("out"), bars.output()));
  EXPECT_TRUE(localDirExists(at("out")));
  EXPECT_THAT(bars.written, HasSubstr(" 100% ["));
  EXPECT_THAT(bars.written, HasSubstr("(1/1, "));
  EXPECT_EQ(bars.finishedBars(), 1);
}

TEST_F(DirCopyTest, FailureDeepInATreeAddsOneLinePerEnclosingFolder) {
  payload.addFile("roots/a/b/1-first", "copied before the failure");
  payload.addFile("roots/a/b/2-broken", std::string(kCopyChunk + 1, 'x'));
  payload.addFile("roots/a/c/never", "x");
  payload.failRead("roots/a/b/2-broken");

  Error err = copyDirWithProgress(payload, "roots", at("out"), bars.output());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read roots/a/b/2-broken: input/output error");
  EXPECT_THAT(log.at(Level::Error), ElementsAre("Error copying file: " + err.text(),
                                                "Error copying file 2-broken: " + err.text(),
                                                "Error copying directory b: " + err.text(),
                                                "Error copying directory a: " + err.text()));
  EXPECT_EQ(log.at(Level::Trace).back(), "-copyDirWithProgress");
  EXPECT_EQ(readFile(at("out/a/b/1-first")), "copied before the failure");
  EXPECT_FALSE(localDirExists(at("out/a/c"))) << "the walk stops at the first failure";
  EXPECT_EQ(bars.finishedBars(), 1) << "the bar is finished on the way out";
  EXPECT_THAT(bars.written, HasSubstr(" 100% ["));
}

TEST_F(DirCopyTest, DirectoryFailuresAreLoggedWithTheirPaths) {
  payload.addFile("tree/file", "x");
  payload.addDir("unreadable");
  payload.failList("unreadable");
  writeFile(at("blocker"), "a file where a folder should go");

  Error err = copyDirWithProgress(payload, "tree", at("blocker/tree"), bars.output());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + at("blocker") + ": not a directory");
  EXPECT_TRUE(log.has(Level::Error, "Error creating directory " + at("blocker/tree") + ": " + err.text()));

  err = copyDirWithProgress(payload, "unreadable", at("out"), bars.output());
  ASSERT_TRUE(err);
  EXPECT_TRUE(log.has(Level::Error, "Error reading directory unreadable: readdir unreadable: input/output error"));
  EXPECT_EQ(bars.finishedBars(), 2);
}

}  // namespace
}  // namespace qv6
