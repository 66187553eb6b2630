/*
 * Runs the copies of payload files, payload folders and host files against a temporary directory
 * and checks what is left on disk, the error texts and the log. The fixture supplies the payload,
 * the bars' output, the captured log and at(), which names a path inside that directory. Several
 * tests run one set of checks over a table of copy functions, so a new way of copying belongs in
 * those tables. A replaceable close lets a failed write-back be provoked without a faulty disk.
 */
#include "deploy/copy_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "deploy/file_copy.h"
#include "deploy/folder_copy.h"
#include "deploy/copy_fixture.h"
#include "support/scoped_umask.h"

namespace qv6 {
namespace {

using logger::Level;
using testing::modeOf;
using testing::readFile;
using testing::ScopedTempDir;
using testing::ScopedUmask;
using testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using CopyEngineTest = testing::CopyFixture;

TEST_F(CopyEngineTest, ExistenceTestsFollowLinksAndNeverFail) {
  ::mkdir(at("dir").c_str(), 0755);
  writeFile(at("file"), "x");
  ::mkfifo(at("fifo").c_str(), 0600);
  (void)::symlink(at("dir").c_str(), at("link-to-dir").c_str());
  (void)::symlink(at("file").c_str(), at("link-to-file").c_str());
  (void)::symlink(at("missing").c_str(), at("dangling").c_str());
  ::mkdir(at("closed").c_str(), 0755);
  writeFile(at("closed/inner"), "x");

  struct Case {
    std::string path;
    bool dir;
    bool file;
  };
  // Whatever stat finds that is not a directory counts as a file, as the FIFO does. A dangling
  // link, a path below a regular file and an empty path are neither, and yield false instead of an
  // error.
  const Case cases[] = {
      {at("dir"), true, false},          {at("file"), false, true},       {at("fifo"), false, true},
      {at("link-to-dir"), true, false},  {at("link-to-file"), false, true}, {at("dangling"), false, false},
      {at("missing"), false, false},     {at("file/below"), false, false}, {"", false, false},
      {".", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localDirExists(c.path), c.dir) << c.path;
    EXPECT_EQ(localFileExists(c.path), c.file) << c.path;
  }
  if (::geteuid() != 0) {  // root reads through any permission
    ::chmod(at("closed").c_str(), 0);
    // Without search permission on the folder, stat on a file inside it fails, and the answer is
    // false although the file exists.
    EXPECT_FALSE(localFileExists(at("closed/inner")));
    ::chmod(at("closed").c_str(), 0755);
  }
}

TEST_F(CopyEngineTest, ExistenceTestsTraceTheirReasons) {
  EXPECT_FALSE(localDirExists(""));
  EXPECT_TRUE(localDirExists("."));
  EXPECT_FALSE(localFileExists(""));
  EXPECT_FALSE(localFileExists("."));
  EXPECT_TRUE(localDirExists(tmp.path()));
  EXPECT_FALSE(localDirExists(at("missing")));
  // ElementsAre compares the whole trace log in order, so another traced call above or a reworded
  // reason needs its entry changed here. "." is answered with a reason of its own as a directory,
  // but gets a bare false as a file.
  EXPECT_THAT(log.at(Level::Trace),
              ElementsAre("+localDirExists()", "localDirExists() => false (empty directory name)", "-localDirExists()",
                          "+localDirExists(.)", "localDirExists(.) => true (. dir always exists)", "-localDirExists(.)",
                          "+localFileExists()", "localFileExists() => false (empty file name)", "-localFileExists()",
                          "+localFileExists(.)", "localFileExists(.) => false", "-localFileExists(.)",
                          "+localDirExists(" + tmp.path() + ")", "localDirExists(" + tmp.path() + ") => true",
                          "-localDirExists(" + tmp.path() + ")", "+localDirExists(" + at("missing") + ")",
                          "localDirExists(" + at("missing") + ") => false (stat)",
                          "-localDirExists(" + at("missing") + ")"));
}

// Folders are made 0755 and files get the mode the payload records (0644
// where it records none), whatever the umask: the umask neither opens a file
// to other users nor closes it to them.
TEST_F(CopyEngineTest, NewFilesAndFoldersGetTheirModesWhateverTheUmask) {
  payload.addFile("tree/sub/file", "data", 0640);
  payload.addFile("marlod", "ELF");
  struct Case {
    mode_t mask;
    int dir;
    int file;
  };
  // A mode passed to open or mkdir is cut by the umask: under 077, 0644 would become 0600 and 0755
  // would become 0700. Equal results under the three masks need the mode to be enforced apart from
  // that.
  for (const Case& c : {Case{022, 0755, 0644}, Case{077, 0755, 0644}, Case{000, 0755, 0644}}) {
    SCOPED_TRACE(c.mask);
    ScopedTempDir out;
    ScopedUmask mask(c.mask);
    ASSERT_FALSE(copyDirWithProgress(payload, "tree", out / "a/b/tree", bars.output()));
    ASSERT_FALSE(copyFileWithProgress(payload, "marlod", out / "with", bars.output()));
    ASSERT_FALSE(copyFileWithoutProgress(payload, "marlod", out / "without"));
    writeFile(out / "source", "local");
    ASSERT_FALSE(copyLocalFile(out / "source", out / "local"));

    EXPECT_EQ(modeOf((out / "a").c_str()), c.dir) << "missing parents too";
    EXPECT_EQ(modeOf((out / "a/b/tree/sub").c_str()), c.dir);
    EXPECT_EQ(modeOf((out / "a/b/tree/sub/file").c_str()), 0640) << "the payload's mode";
    EXPECT_EQ(modeOf((out / "with").c_str()), c.file);
    EXPECT_EQ(modeOf((out / "without").c_str()), c.file);
    EXPECT_EQ(modeOf((out / "local").c_str()), c.file);
  }
}

// An existing file is rewritten in place and gets the mode a new one gets:
// bits given to it by hand (a group or other write bit) do not survive.
TEST_F(CopyEngineTest, ExistingDestinationIsTruncatedInPlaceAndGetsItsMode) {
  payload.addFile("short", "new");
  writeFile(at("source"), "new");
  using Copy = std::function<Error(const std::string&)>;
  const std::pair<const char*, Copy> copies[] = {
      {"with progress", [&](const std::string& d) { return copyFileWithProgress(payload, "short", d, bars.output()); }},
      {"without progress", [&](const std::string& d) { return copyFileWithoutProgress(payload, "short", d); }},
      {"local", [&](const std::string& d) { return copyLocalFile(at("source"), d); }},
  };
  for (const auto& [name, copy] : copies) {
    const std::string dest = at("existing");
    // Old content and mode are put back before each copy, since the one before left "new" and
    // 0644. The old text has 25 bytes, so a copy that did not truncate would leave 22 of them
    // behind "new".
    writeFile(dest, "a much longer old content");
    ::chmod(dest.c_str(), 0777);
    struct stat before {};
    ::stat(dest.c_str(), &before);

    ASSERT_FALSE(copy(dest)) << name;
    struct stat after {};
    ::stat(dest.c_str(), &after);
    EXPECT_EQ(readFile(dest), "new") << name;
    EXPECT_EQ(after.st_mode & 07777, 0644u) << name;
    EXPECT_EQ(after.st_ino, before.st_ino) << name << ": rewritten in place, not replaced";
  }
}

// A close(2) that closes the descriptor and then reports a failed
// write-back, as NFS or a full thin-provisioned disk may do only at close.
int closeReportingEio(int fd) {
  ::close(fd);
  // Set after the real close, which could otherwise overwrite errno. The descriptor is truly
  // closed, so the failed copies leak none.
  errno = EIO;
  return -1;
}

TEST_F(CopyEngineTest, AFailedCloseFailsTheCopyWithTheSystemsText) {
  payload.addFile("marlod", std::string(100000, 'm'));
  payload.addDir("roots");
  payload.addFile("roots/index.html", "<html>");
  writeFile(at("host-file"), "local");
  struct Case {
    const char* name;
    std::function<Error()> copy;
    std::string destination;
  };
  const Case cases[] = {
      {"with progress", [&] { return copyFileWithProgress(payload, "marlod", at("a"), bars.output()); }, at("a")},
      {"without progress", [&] { return copyFileWithoutProgress(payload, "marlod", at("b")); }, at("b")},
      {"a folder", [&] { return copyDirWithProgress(payload, "roots", at("c"), bars.output(), 2); },
       at("c/index.html")},
      {"a host file", [&] { return copyLocalFile(at("host-file"), at("d")); }, at("d")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CloseFunction before = replaceCloseForTesting(closeReportingEio);
    Error err = c.copy();
    // The real close is put back before the first assertion: a failing ASSERT_TRUE returns from
    // the test at once and would leave the failing close in place for later tests in the process.
    replaceCloseForTesting(before);
    ASSERT_TRUE(err);
    // For the folder, the text names the file inside it whose close failed, not the folder.
    EXPECT_EQ(err.text(), "close " + c.destination + ": input/output error");
  }
  EXPECT_TRUE(log.has(Level::Error, "Error copying file: close " + at("a") + ": input/output error"));
  // The same copies succeed when close does.
  EXPECT_FALSE(copyFileWithoutProgress(payload, "marlod", at("b")));
  EXPECT_EQ(readFile(at("b")), std::string(100000, 'm'));
}

TEST_F(CopyEngineTest, LocalCopy) {
  // One mebibyte and 7 bytes, so a copy that handled only full blocks would lose the tail.
  const std::string big(1024 * 1024 + 7, 'q');
  writeFile(at("qv6-setup"), big);
  ASSERT_FALSE(copyLocalFile(at("qv6-setup"), at("copy")));
  EXPECT_EQ(readFile(at("copy")), big);

  // Files whose size the kernel does not report still copy whole.
  ASSERT_FALSE(copyLocalFile("/proc/self/mounts", at("mounts")));
  // Files under /proc report a size of 0, so a copy that trusted stat for the length would leave
  // this one empty.
  EXPECT_FALSE(readFile(at("mounts")).empty());

  Error err = copyLocalFile(at("missing"), at("copy"));
  EXPECT_EQ(err.text(), "open " + at("missing") + ": no such file or directory");
  // This needs the source to be opened before the destination is truncated; the other order would
  // empty a good copy when the source is missing.
  EXPECT_EQ(readFile(at("copy")), big) << "the destination is not touched when the source cannot be opened";

  // Unlike the folder copy, copyLocalFile does not make missing parents; it fails with the
  // destination's open error.
  err = copyLocalFile(at("qv6-setup"), at("missing-dir/copy"));
  EXPECT_EQ(err.text(), "open " + at("missing-dir/copy") + ": no such file or directory");

  EXPECT_THAT(log.at(Level::Trace),
              ::testing::Contains("+copyLocalFile(" + at("qv6-setup") + ", " + at("copy") + ")"));
  EXPECT_THAT(log.at(Level::Trace),
              ::testing::Contains("-copyLocalFile(" + at("qv6-setup") + ", " + at("copy") + ")"));
  EXPECT_TRUE(log.at(Level::Error).empty()) << "the caller reports failures";
}

TEST_F(CopyEngineTest, LocalCopyOntoItselfIsRefusedAndLosesNothing) {
  writeFile(at("qv6-setup"), "program");
  (void)::symlink(at("qv6-setup").c_str(), at("alias").c_str());
  // The destination is the source under another name, and truncating it would empty the program
  // before a byte was read.
  Error err = copyLocalFile(at("qv6-setup"), at("alias"));
  ASSERT_TRUE(err);
  // The alias is a link, yet the error is not the refusal that other links get in the next test:
  // being the same file is what gets reported.
  EXPECT_THAT(err.text(), HasSubstr("same file"));
  EXPECT_EQ(readFile(at("qv6-setup")), "program");
}

// A link or a FIFO planted at a destination is never written through.
TEST_F(CopyEngineTest, PlantedDestinationsAreRefusedNotWrittenThrough) {
  payload.addFile("marlod", "program");
  writeFile(at("source"), "program");
  writeFile(at("target"), "precious");
  ::chmod(at("target").c_str(), 0600);
  using Copy = std::function<Error(const std::string&)>;
  const std::pair<const char*, Copy> copies[] = {
      {"with progress", [&](const std::string& d) { return copyFileWithProgress(payload, "marlod", d, bars.output()); }},
      {"without progress", [&](const std::string& d) { return copyFileWithoutProgress(payload, "marlod", d); }},
      {"local", [&](const std::string& d) { return copyLocalFile(at("source"), d); }},
  };
  ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("absent").c_str(), at("dangling").c_str()), 0);
  // Opening a FIFO for writing normally waits for a reader. There is none here, so a plain open
  // would hang the test instead of failing.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const auto& [name, copy] : copies) {
    // This is the system's text for ELOOP, which open also returns when told not to follow a link
    // at the end of the path; no loop of links is involved.
    EXPECT_EQ(copy(at("link")).text(), "open " + at("link") + ": too many levels of symbolic links") << name;
    EXPECT_EQ(copy(at("dangling")).text(), "open " + at("dangling") + ": too many levels of symbolic links") << name;
    EXPECT_EQ(copy(at("fifo")).text(), "open " + at("fifo") + ": not a regular file") << name;
  }
  // Content alone would not show a mode change made through the link: the target must keep 0600,
  // not get the 0644 of a copied file. Writing through the dangling link would show as a newly
  // made "absent".
  EXPECT_EQ(readFile(at("target")), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(at("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(at("absent")));
}

}  // namespace
}  // namespace qv6
