/*
 * Checks writeFileAtomic and readFile against real files, each test or table case in its own
 * temporary folder. An Error that converts to false means success, so a call inside ASSERT_FALSE
 * is one that must work. The write tests look at what is left on disk as well as at the error
 * text: the old or new content, the exact modes, and that no temporary stays beside the file,
 * after a failure too. The last test covers the reading side and tells a missing file from one
 * that is refused.
 */
#include "files/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "files/read_file.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// The folder holds the written file and nothing else: no temporary is left.
void expectOnly(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{name});
}

TEST(AtomicFile, WritesExactModeWhateverTheUmaskAndMakesTheFolder) {
  ScopedTempDir dir;
  // A umask of 0 masks nothing, so a bit too many in the mode asked for at creation would show in
  // the checks below.
  testing::ScopedUmask open(0);
  const std::string folder = dir / "state";
  ASSERT_FALSE(writeFileAtomic(folder, "f.json", "one", {.mode = 0600, .makeFolder = 0700}));
  // The second write meets the folder and the file of the first: neither may count as an error,
  // and "two" replaces "one".
  ASSERT_FALSE(writeFileAtomic(folder, "f.json", "two", {.mode = 0600, .makeFolder = 0700}));
  EXPECT_EQ(testing::modeOf(folder.c_str()), 0700);
  EXPECT_EQ(testing::modeOf((folder + "/f.json").c_str()), 0600);
  EXPECT_EQ(testing::readFile(folder + "/f.json"), "two");
  expectOnly(folder, "f.json");
}

// What is at the name: refused (state files) or replaced (the unit file),
// never written through.
TEST(AtomicFile, PlantsAtTheNameAreRefusedOrReplacedNeverFollowed) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool refuse;
    std::string error;  // after the path; empty: the write succeeds
  } cases[] = {
      {"link refused", [](const std::string& p) { fs::create_symlink("target", p); }, true,
       ": too many levels of symbolic links"},
      {"folder refused", [](const std::string& p) { fs::create_directory(p); }, true, ": not a regular file"},
      {"link replaced", [](const std::string& p) { fs::create_symlink("target", p); }, false, ""},
      {"folder fails the rename", [](const std::string& p) { fs::create_directory(p); }, false,
       ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    // Written before the plant, so the relative link "target" resolves to a real file, and a write
    // that went through the link would change "kept".
    testing::writeFile(dir / "target", "kept");
    const std::string path = dir / "unit";
    c.plant(path);
    Error err = writeFileAtomic(dir.path(), "unit", "new", {.refuseNonRegular = c.refuse});
    EXPECT_EQ(testing::readFile(dir / "target"), "kept");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(testing::readFile(path), "new");
      // symlink_status does not follow links. Reading "new" alone would also pass if the link were
      // still there.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    } else {
      // A refusal comes from the open of the name itself; without it the failure comes only when
      // the finished file is renamed onto the folder.
      EXPECT_EQ(err.text(), (c.refuse ? "open " : "rename ") + path + c.error);
    }
    // The two entries are "target" and "unit", whether "unit" is the plant or the new file; a
    // third would be the temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "no temporary left";
  }
}

TEST(AtomicFile, AFailingFillerKeepsTheOldFile) {
  ScopedTempDir dir;
  testing::writeFile(dir / "f", "old");
  Error err = writeFileAtomic(dir.path(), "f", [](int, const std::string& path) { return Error("fill " + path); },
                              {});
  ASSERT_TRUE(err);
  // The filler gets the path of the temporary, which lies in the target's folder and starts with
  // ".f."; the rest of its name is left open here.
  EXPECT_TRUE(err.text().starts_with("fill " + dir.path() + "/.f.")) << err.text();
  EXPECT_EQ(testing::readFile(dir / "f"), "old");
  expectOnly(dir.path(), "f");
}

TEST(AtomicFile, ALinkedFolderIsRefusedWhenAsked) {
  ScopedTempDir dir;
  fs::create_directory(dir / "real");
  fs::create_symlink("real", dir / "state");
  Error err = writeFileAtomic(dir / "state", "f", "x", {.folderNoFollow = true, .makeFolder = 0700});
  EXPECT_EQ(err.text(), "open " + (dir / "state") + ": not a directory");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(ReadFile, ReadsOnlyRegularFilesWithinTheLimit) {
  ScopedTempDir dir;
  testing::writeFile(dir / "f", "12345");
  fs::create_symlink("f", dir / "link");
  // A plain blocking open of a FIFO for reading waits for a writer, and here none ever comes: the
  // read must return an error instead of hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The first star opens the result, the second the optional inside: a missing file is a success
  // without content, not an error.
  EXPECT_EQ(**readFile(dir / "f"), "12345");
  EXPECT_FALSE(*readFile(dir / "missing"));
  EXPECT_FALSE(*readFile(dir / "missing/below"));
  EXPECT_EQ(readFile(dir / "f", {.maxSize = 4}).error().text(), "read " + (dir / "f") + ": file too large");
  EXPECT_EQ(readFile(dir / "link").error().text(), "open " + (dir / "link") + ": too many levels of symbolic links");
  EXPECT_EQ(readFile(dir / "fifo").error().text(), "open " + (dir / "fifo") + ": not a regular file");
  EXPECT_EQ(readFile(dir.path()).error().text(), "open " + dir.path() + ": not a regular file");
}

}  // namespace
}  // namespace qv6
