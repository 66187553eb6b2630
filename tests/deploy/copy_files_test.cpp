/*
 * Runs copyFiles against an in-memory payload and a scratch root, then compares the files, modes,
 * log lines and bars it leaves with fixed expectations. DeployTest sets up a fresh root for its
 * tests, and deploy() hands payload, root and bar output to copyFiles while the captures record
 * the run. CountingPayload wraps such a payload to measure how many reads overlap. The closing
 * tests call sysChmodPlusX directly on real files. Where the output of a later run is checked, a
 * fresh capture or a cleared bar buffer keeps the runs apart.
 */
#include "deploy/copy_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.h"

#include "support/bar_capture.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using logger::Level;
using testing::BarCapture;
using testing::FakePayloadTree;
using testing::inPrivateMountNamespace;
using testing::LogCapture;
using testing::modeOf;
using testing::readFile;
using testing::ScopedTempDir;
using testing::ScopedUmask;
using testing::writeFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses lstat so that a symbolic link counts as present even when its target is gone; stat would
// miss a dangling link left behind. A failing call of whatever kind reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A small payload of the product's shape.
FakePayloadTree productPayload() {
  FakePayloadTree payload;
  payload.addFile("marlod", "database daemon");
  payload.addFile("marlod.toml", "[server]\n");
  payload.addFile("qv6-webrest", "web server");
  payload.addFile("qv6-wrk", std::string(70 * 1024, 'w'));
  payload.addFile("qvseula.pdf", "%PDF");
  payload.addFile("roots/admin/index.html", "<admin>");
  payload.addFile("roots/admin/assets/logo.svg", "<svg/>");
  payload.addFile("roots/setup/index.html", "<setup>");
  payload.addFile("templates/notification.html", "<p>{{.Subject}}</p>");
  payload.addFile("templates/notification.txt", "x\n");
  return payload;
}

// Members are built in declaration order, so tmp has to stay above root, which is a path inside
// it.
struct DeployTest : ::testing::Test {
  ScopedTempDir tmp;
  std::string root = tmp / "ServerV6";
  LogCapture log;
  BarCapture bars;
  FakePayloadTree payload = productPayload();

  void SetUp() override {
    // mkdir makes one level at a time, so the root comes first. Tests count on bin being there: a
    // copy without it stops at qvseula.pdf, whereas a missing data folder is made on the way.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/data").c_str(), 0755), 0);
  }

  Error deploy(bool keepConfig) { return copyFiles(payload, keepConfig, DeployOptions{root, bars.output()}); }
  std::string at(const std::string& relative) const { return root + "/" + relative; }

  // The descriptions of the bars drawn, in order of their first drawing.
  std::vector<std::string> barsDrawn() const {
    std::vector<std::string> names;
    const std::string marker = "[0m Copying ";
    // For "[0m Copying file 'marlod':" the name runs from behind the marker through the closing
    // quote and gives "file 'marlod'". If no "':" followed, end + 1 would wrap to 0 and the length
    // to a huge value, so substr would take the rest of the text.
    for (std::size_t pos = 0; (pos = bars.written.find(marker, pos)) != std::string::npos; ++pos) {
      const std::size_t end = bars.written.find("':", pos);
      std::string name = bars.written.substr(pos + marker.size(), end + 1 - pos - marker.size());
      // Only neighbours are compared: redraws of one bar fold into one name, while a bar that came
      // back after another would be listed twice and fail the order check.
      if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
  }
};

TEST_F(DeployTest, FreshRootGetsEverythingUnderSevenBars) {
  ASSERT_FALSE(deploy(false));

  EXPECT_EQ(readFile(at("data/roots/admin/assets/logo.svg")), "<svg/>");
  EXPECT_EQ(readFile(at("data/roots/setup/index.html")), "<setup>");
  EXPECT_EQ(readFile(at("data/templates/notification.txt")), "x\n");
  EXPECT_EQ(readFile(at("bin/qvseula.pdf")), "%PDF");
  EXPECT_EQ(readFile(at("data/marlod.toml")), "[server]\n");
  EXPECT_EQ(readFile(at("bin/qv6-wrk")), std::string(70 * 1024, 'w'));

  EXPECT_EQ(bars.finishedBars(), 7);
  EXPECT_THAT(barsDrawn(), ElementsAre("directory 'roots'", "directory 'templates'", "file 'qvseula.pdf'",
                                       "file 'marlod.toml'", "file 'marlod'", "file 'qv6-webrest'", "file 'qv6-wrk'"));
  // The maximum starts at 1 and grows by one for an entry, so roots ends at 6 + 1 = 7 and
  // templates at 2 + 1 = 3.
  EXPECT_THAT(bars.written, HasSubstr("(7/7, "));  // roots: 6 entries below it
  EXPECT_THAT(bars.written, HasSubstr("(3/3, "));  // templates: 2 files

  EXPECT_THAT(log.at(Level::Debug),
              ElementsAre("Copying 'roots' to " + at("data/roots"), "Copying 'templates' to " + at("data/templates"),
                          "Copying qvseula.pdf to " + at("bin/qvseula.pdf"),
                          "Copying marlod.toml to " + at("data/marlod.toml"), "Copying marlod to " + at("bin/marlod"),
                          "Copying qv6-webrest to " + at("bin/qv6-webrest"),
                          "Copying qv6-wrk to " + at("bin/qv6-wrk"), "All files and folders copied"));
  const auto traces = log.at(Level::Trace);
  EXPECT_EQ(traces.front(), "+copyFiles");
  EXPECT_EQ(traces.back(), "-copyFiles");
  EXPECT_THAT(traces, Contains("+sysChmodPlusX " + at("bin/qv6-webrest")));
  EXPECT_THAT(traces, Not(Contains(HasSubstr("+localFileExists")))) << "no existence test without the flag";
}

// The programs exactly 0755, the other files and the folders their modes,
// under any umask.
TEST_F(DeployTest, ModesDoNotDependOnTheUmask) {
  // Under 077 a plain creation with 0755 would end as 0700 and one with 0644 as 0600; under 000 a
  // creation with 0666 would keep its write bits. The second round also runs over the files of the
  // first, so it covers existing destinations.
  for (mode_t umask : {077, 000}) {
    SCOPED_TRACE(umask);
    ScopedUmask mask(umask);
    ASSERT_FALSE(deploy(false));
    for (const char* program : {"bin/marlod", "bin/qv6-webrest", "bin/qv6-wrk"}) {
      EXPECT_EQ(modeOf(at(program).c_str()), 0755) << program;
    }
    EXPECT_EQ(modeOf(at("bin/qvseula.pdf").c_str()), 0644);
    EXPECT_EQ(modeOf(at("data/marlod.toml").c_str()), 0644);
    EXPECT_EQ(modeOf(at("data/roots/admin").c_str()), 0755);
    EXPECT_EQ(modeOf(at("data/roots/admin/index.html").c_str()), 0644);
  }
}

TEST_F(DeployTest, DatabaseConfigurationIsKeptOnlyOnUpdateWhenPresent) {
  struct Case {
    const char* what;
    bool keepConfig;
    bool present;
    int bars;
    const char* content;
  };
  // A full run finishes 7 bars; a kept configuration draws none, which leaves 6. The content tells
  // whose file is there, the planted one or the payload's.
  const Case cases[] = {
      {"update", true, true, 6, "operator's own"},
      {"update without a configuration", true, false, 7, "[server]\n"},
      {"repair", false, true, 7, "[server]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture fresh(Level::Debug);
    // The buffer is shared by the cases and finishedBars() counts what is in it, so the earlier
    // case must be cleared out before the next is counted.
    bars.written.clear();
    (void)::unlink(at("data/marlod.toml").c_str());
    if (c.present) {
      writeFile(at("data/marlod.toml"), "operator's own");
      ::chmod(at("data/marlod.toml").c_str(), 0640);
    }

    ASSERT_FALSE(deploy(c.keepConfig));
    EXPECT_EQ(bars.finishedBars(), c.bars);
    EXPECT_EQ(readFile(at("data/marlod.toml")), c.content);
    const bool kept = c.bars == 6;
    if (c.present) {
      EXPECT_EQ(modeOf(at("data/marlod.toml").c_str()), kept ? 0640 : 0644) << "a kept file keeps its mode";
    }
    EXPECT_EQ(fresh.has(Level::Debug, "Preserving existing marlod.toml"), kept);
    EXPECT_EQ(fresh.has(Level::Debug, "Copying marlod.toml to " + at("data/marlod.toml")), !kept);
  }
}

TEST_F(DeployTest, SecondRunReplacesTheFolderTreesWhole) {
  ASSERT_FALSE(deploy(false));
  writeFile(at("data/roots/admin/added-by-hand.js"), "x");
  ::mkdir(at("data/roots/extra").c_str(), 0755);
  writeFile(at("data/templates/custom.html"), "x");
  const std::string outside = tmp / "outside";
  ::mkdir(outside.c_str(), 0755);
  writeFile(outside + "/keep", "outside");
  (void)::symlink(outside.c_str(), at("data/roots/link").c_str());
  ::chmod(at("bin/marlod").c_str(), 0600);
  LogCapture fresh(Level::Debug);

  ASSERT_FALSE(deploy(true));
  EXPECT_FALSE(exists(at("data/roots/admin/added-by-hand.js")));
  EXPECT_FALSE(exists(at("data/roots/extra")));
  EXPECT_FALSE(exists(at("data/roots/link")));
  EXPECT_FALSE(exists(at("data/templates/custom.html")));
  EXPECT_EQ(readFile(at("data/roots/admin/index.html")), "<admin>");
  // Removing the tree must unlink the link itself; following it would empty the folder it points
  // to.
  EXPECT_EQ(readFile(outside + "/keep"), "outside");
  // Opening an existing file for writing leaves its mode alone, so 0755 after the planted 0600
  // shows that the mode is set explicitly.
  EXPECT_EQ(modeOf(at("bin/marlod").c_str()), 0755);
  const auto debug = fresh.at(Level::Debug);
  EXPECT_THAT(std::vector<std::string>(debug.begin(), debug.begin() + 6),
              ElementsAre("Removing directory " + at("data/roots"), "Creating directory " + at("data/roots"),
                          "Copying 'roots' to " + at("data/roots"), "Removing directory " + at("data/templates"),
                          "Creating directory " + at("data/templates"),
                          "Copying 'templates' to " + at("data/templates")));
}

TEST_F(DeployTest, MissingBinStopsAtTheLicenceWithTheTreesInPlace) {
  ASSERT_EQ(::rmdir(at("bin").c_str()), 0);
  ASSERT_EQ(::rmdir(at("data").c_str()), 0);  // made on the way

  Error err = deploy(false);
  const std::string licence = at("bin/qvseula.pdf");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + licence + ": no such file or directory");
  EXPECT_THAT(log.at(Level::Error),
              ElementsAre("Error creating destination file " + licence + ": " + err.text(),
                          "Error copying qvseula.pdf to " + licence + ": " + err.text()));
  EXPECT_EQ(readFile(at("data/roots/admin/index.html")), "<admin>");
  EXPECT_EQ(readFile(at("data/templates/notification.txt")), "x\n");
  // The configuration follows the licence in order, so it is not reached; the two finished bars
  // are those of the folders.
  EXPECT_FALSE(exists(at("data/marlod.toml")));
  EXPECT_EQ(bars.finishedBars(), 2);
  EXPECT_EQ(log.at(Level::Trace).back(), "-copyFiles");
}

TEST_F(DeployTest, FailedProgramCopyStopsThere) {
  payload.failOpen("qv6-webrest");
  Error err = deploy(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(log.at(Level::Error),
              ElementsAre("Error opening source file qv6-webrest: " + err.text(),
                          "Error copying qv6-webrest to " + at("bin/qv6-webrest") + ": " + err.text()));
  // marlod comes before the failing program and is complete with its mode; qv6-wrk comes after it
  // and must not remain, even if its copy was begun ahead of its turn.
  EXPECT_EQ(modeOf(at("bin/marlod").c_str()), 0755);
  EXPECT_FALSE(exists(at("bin/qv6-wrk")));
}

TEST_F(DeployTest, FolderThatCannotBeRemovedIsWarnedAboutAndCopiedOver) {
  ASSERT_FALSE(deploy(false));
  ::mkdir(at("data/roots/mnt").c_str(), 0755);

  // The lambda reports by its return value and stderr: 0 for success, 1 for a failed check and 77
  // for a mount that was refused. Captures of its own keep this run apart from the one before.
  const int status = inPrivateMountNamespace([&]() -> int {
    // A mounted file system keeps its mount point busy, so removing data/roots/mnt, and with it
    // data/roots, fails while the files beside it can still go.
    if (::mount("qv6test", at("data/roots/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    LogCapture childLog;
    BarCapture childBars;
    writeFile(at("data/roots/admin/added-by-hand.js"), "x");
    Error err = copyFiles(payload, false, DeployOptions{root, childBars.output()});
    const std::string warning = "Could not remove directory " + at("data/roots") + ": unlinkat " +
                                at("data/roots/mnt") + ": device or resource busy";
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) std::fprintf(stderr, "child: %s\n", what);
      failures += ok ? 0 : 1;
    };
    check(!err, "copyFiles failed");
    check(childLog.has(Level::Warn, warning), "no warning");
    check(!exists(at("data/roots/admin/added-by-hand.js")), "removable files left");
    check(readFile(at("data/roots/admin/index.html")) == "<admin>", "roots not copied over");
    check(childBars.finishedBars() == 7, "not seven bars");
    (void)::umount(at("data/roots/mnt").c_str());
    return failures == 0 ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

// Reads of a payload that take a while and count how many run at once; the
// files given to split() come in parts, as large Zstandard entries do.
class CountingPayload final : public PayloadTree {
 public:
  explicit CountingPayload(const FakePayloadTree& tree) : tree_(tree) {}

  // Call it before the copy starts: open() hands out pointers into split_, which threads then read
  // without a lock. partSize must be above zero, because parts() advances by it, and content
  // should match the tree's file in size, as info() still answers from the tree.
  void split(const std::string& path, std::string content, std::size_t partSize) {
    split_[path] = {std::move(content), partSize};
  }
  [[nodiscard]] int peak() const { return peak_; }

  Result<std::unique_ptr<PayloadFile>> open(std::string_view path) const override {
    auto inner = tree_.open(path);
    if (!inner) return inner.error();
    const auto split = split_.find(std::string(path));
    return std::unique_ptr<PayloadFile>(
        std::make_unique<File>(*this, std::move(*inner), split == split_.end() ? nullptr : &split->second));
  }
  Result<std::vector<PayloadEntryInfo>> list(std::string_view path) const override { return tree_.list(path); }
  Result<PayloadEntryInfo> stat(std::string_view path) const override { return tree_.stat(path); }
  // Returns the inner tree's own view unwrapped, so reads made through it are not counted.
  Result<std::unique_ptr<PayloadTree>> sub(std::string_view path) const override { return tree_.sub(path); }

 private:
  struct Split {
    std::string content;
    std::size_t partSize;
  };

  // One read in progress, for 2 ms.
  struct Busy {
    const CountingPayload& payload;
    explicit Busy(const CountingPayload& p) : payload(p) {
      const int now = ++p.busy_;
      int peak = p.peak_;
      // A failed exchange loads the current value into peak and the test runs again. With threads
      // at 2 and 3, if 3 is stored first, the thread with 2 reloads 3, finds 2 > 3 false and
      // leaves the higher value.
      while (now > peak && !p.peak_.compare_exchange_weak(peak, now)) {
      }
      // Stretches the read so that reads on different threads overlap and show in the count; one
      // of a few bytes could end before the next begins.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Busy() { --payload.busy_; }
  };

  class File final : public PayloadFile {
   public:
    File(const CountingPayload& payload, std::unique_ptr<PayloadFile> inner, const Split* split)
        : payload_(payload), inner_(std::move(inner)), split_(split) {}
    [[nodiscard]] PayloadEntryInfo info() const override { return inner_->info(); }
    Result<std::size_t> copyChunkTo(int outFd, std::size_t max) override {
      Busy busy(payload_);
      return inner_->copyChunkTo(outFd, max);
    }
    Result<std::vector<PayloadPart>> parts() override {
      std::vector<PayloadPart> parts;
      // For 6000 bytes in parts of 250 the offsets run 0, 250 and on to 5750, which makes 24
      // parts. A length that does not divide evenly ends in a shorter part: 600 gives 250, 250 and
      // 100. A file without a split yields an empty list.
      for (std::size_t at = 0; split_ != nullptr && at < split_->content.size(); at += split_->partSize) {
        parts.push_back({at, std::min(split_->partSize, split_->content.size() - at)});
      }
      return parts;
    }
    // Valid only for a split file and an index from parts(). The part is written at its own
    // offset, index 23 at 5750, so parts may finish in any order on one descriptor.
    [[nodiscard]] Error copyPartTo(std::size_t index, int outFd) const override {
      Busy busy(payload_);
      const std::size_t at = index * split_->partSize;
      const std::size_t size = std::min(split_->partSize, split_->content.size() - at);
      return writeAllAt(outFd, split_->content.data() + at, size, at);
    }

   private:
    const CountingPayload& payload_;
    std::unique_ptr<PayloadFile> inner_;
    const Split* split_;
  };

  const FakePayloadTree& tree_;
  std::map<std::string, Split> split_;
  mutable std::atomic<int> busy_{0};
  mutable std::atomic<int> peak_{0};
};

// The folder copies, the programs copied ahead and the parts of the split
// programs share one budget: at no time do more threads copy than it
// allows, and every thread it allows does copy.
TEST_F(DeployTest, CopyingThreadsFillTheBudgetAndNeverExceedIt) {
  for (int i = 0; i < 12; ++i) payload.addFile(fmt::format("roots/setup/{:02}.js", i), std::string(100, 'j'));
  std::map<std::string, std::string> programs;
  for (const char* name : {"marlod", "qv6-webrest", "qv6-wrk"}) {
    // Fills with the fifth letter, 'o' for marlod and 'w' for the other two. The tree and split()
    // get the same text, so the size from info() agrees with the parts.
    programs[name] = std::string(6000, name[4]);
    payload.addFile(name, programs[name]);
  }
  for (unsigned threads : {1U, 2U, 3U}) {
    SCOPED_TRACE(threads);
    const std::string fresh = tmp / fmt::format("root{}", threads);
    std::filesystem::create_directories(fresh + "/bin");
    CountingPayload counting(payload);
    for (const auto& [name, content] : programs) counting.split(name, content, 250);

    ASSERT_FALSE(copyFiles(counting, false, DeployOptions{fresh, bars.output(), threads}));
    for (const auto& [name, content] : programs) EXPECT_EQ(readFile(fresh + "/bin/" + name), content) << name;
    EXPECT_EQ(readFile(fresh + "/data/roots/setup/11.js"), std::string(100, 'j'));
    // The counter is new in each round, so its peak belongs to this thread count alone; equality
    // catches both an excess and an idle thread.
    EXPECT_EQ(counting.peak(), static_cast<int>(threads));
  }
}

TEST(SysChmodPlusXTest, SetsExactly0755OrReturnsTheSystemError) {
  ScopedTempDir tmp;
  LogCapture log;
  const std::string program = tmp / "marlod";
  // The starting modes in turn lack the execute bits, carry extra write bits, carry the
  // set-user-ID bit and have no bits at all.
  for (int before : {0600, 0777, 04755, 0}) {
    writeFile(program, "database daemon");
    ::chmod(program.c_str(), static_cast<mode_t>(before));
    ASSERT_FALSE(sysChmodPlusX(program));
    EXPECT_EQ(modeOf(program.c_str()), 0755) << std::oct << before;
    EXPECT_EQ(readFile(program), "database daemon");
  }
  Error err = sysChmodPlusX(tmp / "missing");
  EXPECT_EQ(err.text(), "open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_EQ(err.sysErrno(), ENOENT);
  EXPECT_THAT(log.at(Level::Trace), ElementsAre("+sysChmodPlusX " + program, "-sysChmodPlusX",  //
                                                "+sysChmodPlusX " + program, "-sysChmodPlusX",  //
                                                "+sysChmodPlusX " + program, "-sysChmodPlusX",  //
                                                "+sysChmodPlusX " + program, "-sysChmodPlusX",  //
                                                "+sysChmodPlusX " + (tmp / "missing"), "-sysChmodPlusX"));
}

// Something planted at a program's name is refused and nothing changes
// modes: not what a link points to, not a folder, and a FIFO does not hold
// the call.
TEST(SysChmodPlusXTest, RefusesAnythingButARegularFile) {
  ScopedTempDir tmp;
  LogCapture log;
  const std::string outside = tmp / "outside";
  // 0750 here and 0640 below differ from 0755, so a change made through a link would be visible.
  ASSERT_EQ(::mkdir(outside.c_str(), 0750), 0);
  const std::string victim = outside + "/victim";
  writeFile(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  ASSERT_EQ(::mkdir((tmp / "bin").c_str(), 0755), 0);

  struct Case {
    const char* name;
    // Returns void because a failing ASSERT leaves its function with a bare return.
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); },
       "too many levels of symbolic links"},
      {"link to a folder", [&](const std::string& at) { ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0); },
       "too many levels of symbolic links"},
      {"folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0750), 0); }, "not a regular file"},
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0640), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = tmp / (std::string("bin/") + c.name);
    c.plant(program);
    struct stat before {};
    // lstat looks at the planted thing itself; stat would follow the links and compare the modes
    // of their targets.
    ASSERT_EQ(::lstat(program.c_str(), &before), 0);
    // Opening a FIFO for reading normally waits for a writer and none exists here, so a blocking
    // open would hang the test in the last case.
    Error err = sysChmodPlusX(program);
    EXPECT_EQ(err.text(), "open " + program + ": " + c.reason);
    struct stat after {};
    ASSERT_EQ(::lstat(program.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << std::oct << after.st_mode;
    EXPECT_EQ(modeOf(victim.c_str()), 0640);
    EXPECT_EQ(modeOf(outside.c_str()), 0750);
    EXPECT_EQ(readFile(victim), "precious");
  }
}

}  // namespace
}  // namespace qv6
