#include "deploy/snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// Every entry below `folder` as what a byte-for-byte restore must bring
// back: type, mode, owner, group, modification time (not of folders, which
// their own restore renames), content or link target.
using Tree = std::map<std::string, std::string>;
Tree describe(const std::string& folder) {
  Tree out;
  if (!fs::exists(fs::symlink_status(folder))) return out;
  auto one = [&](const std::string& path, const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    std::string what = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      what += fmt::format(" {}.{} ", st.st_mtim.tv_sec, st.st_mtim.tv_nsec) + readFile(path);
    }
    out[rel] = what;
  };
  one(folder, ".");
  if (!fs::is_directory(fs::symlink_status(folder))) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    one(it->path().string(), it->path().string().substr(folder.size() + 1));
  }
  return out;
}

// The inode at `path`, 0 when nothing is there.
std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// An installation's database folder (nested folders, modes, owners, a link
// inside, a link pointing out of the tree), its configuration and the two
// unit files in a unit folder of their own.
struct SnapshotTest : ::testing::Test {
  ScopedTempDir tmp;
  LogCapture log{logger::Level::Debug};
  std::string root = tmp / "ServerV6";
  std::string unitDir = tmp / "system";
  std::string outside = tmp / "outside.txt";
  std::vector<std::string> paths = {"data/db", "data/marlod.toml", "data/not-there"};
  std::vector<std::string> units = {unitDir + "/qv6-webrest.service", unitDir + "/qv6-marlodb.service",
                                    unitDir + "/qv6-absent.service"};

  void SetUp() override {
    const std::string db = root + "/data/db";
    fs::create_directories(db + "/base/16384");
    fs::create_directories(unitDir);
    writeFile(db + "/base/16384/1259", std::string(70000, 'r'));
    writeFile(db + "/base/16384/empty", "");
    writeFile(db + "/PG_VERSION", "16\n");
    writeFile(db + "/secret.key", "key");
    writeFile(outside, "not the database's");
    fs::create_symlink("base/16384/1259", db + "/current");
    fs::create_symlink(outside, db + "/outside");
    ::chmod((db + "/secret.key").c_str(), 0600);
    ::chmod((db + "/base").c_str(), 0750);
    ::chmod((db + "/base/16384/1259").c_str(), 02640);
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown((db + "/base/16384/1259").c_str(), 1234, 5678), 0);
      ASSERT_EQ(::lchown((db + "/base").c_str(), 1234, 5678), 0);
      ASSERT_EQ(::lchown((db + "/current").c_str(), 1234, 5678), 0);
      ::chmod((db + "/base/16384/1259").c_str(), 02640);  // the change of owner cleared the set-group-ID bit
    }
    const timespec times[2] = {{1000, 5}, {2000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (db + "/PG_VERSION").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    writeFile(root + "/data/marlod.toml", "port = 5433\n");
    ::chmod((root + "/data/marlod.toml").c_str(), 0640);
    writeFile(unitDir + "/qv6-webrest.service", "[Service]\nExecStart=/old/qv6-webrest\n");
    writeFile(unitDir + "/qv6-marlodb.service", "[Service]\nExecStart=/old/marlod\n");
  }

  TakenSnapshot take() {
    auto taken = takeSnapshot(root, paths, units);
    EXPECT_TRUE(taken) << taken.error().text();
    return taken ? *taken : TakenSnapshot{};
  }

  // What an update does to the live entries: rows written, a file added and
  // one removed, the configuration edited.
  void change() {
    writeFile(root + "/data/db/base/16384/1259", "rewritten");
    writeFile(root + "/data/db/base/16384/new", "new rows");
    fs::remove(root + "/data/db/PG_VERSION");
    writeFile(root + "/data/marlod.toml", "port = 6000\n");
  }

  std::map<std::string, Tree> live() { return {{"db", describe(root + "/data/db")}, {"toml", describe(root + "/data/marlod.toml")}}; }
  std::string snapshot() const { return root + "/.qv6-snapshot"; }
};

// The snapshot holds exact copies (a leftover one replaced, missing paths
// skipped, links copied as links) and a restore brings the live entries
// back byte for byte with their modes, owners and times.
TEST_F(SnapshotTest, TakenAndRestoredByteForByte) {
  const auto original = live();
  fs::create_directories(snapshot() + "/data/db");
  writeFile(snapshot() + "/data/db/stale", "from a cut-off run");

  const TakenSnapshot taken = take();
  ASSERT_EQ(taken.entries.size(), 2u);
  EXPECT_EQ(taken.entries[0].path, "data/db");
  EXPECT_EQ(taken.entries[1].path, "data/marlod.toml");
  EXPECT_EQ(taken.entries[0].inode, inodeOf(snapshot() + "/data/db"));
  EXPECT_EQ(taken.entries[1].inode, inodeOf(snapshot() + "/data/marlod.toml"));
  EXPECT_FALSE(fs::exists(snapshot() + "/data/db/stale"));
  std::uint64_t bytes = 70000 + 3 + 3;
  for (const std::string& file : {root + "/data/marlod.toml", units[0], units[1]}) bytes += fs::file_size(file);
  EXPECT_EQ(taken.bytes, bytes);
  EXPECT_EQ(describe(snapshot() + "/data/db"), original.at("db"));
  EXPECT_EQ(describe(snapshot() + "/data/marlod.toml"), original.at("toml"));
  EXPECT_EQ(readFile(snapshot() + "/units/qv6-webrest.service"), readFile(unitDir + "/qv6-webrest.service"));
  EXPECT_FALSE(fs::exists(snapshot() + "/units/qv6-absent.service"));
  EXPECT_EQ(fs::status(snapshot()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(readFile(outside), "not the database's");
  const std::string method = taken.method == CloneMethod::Reflink ? "reflink" : "copy";
  EXPECT_TRUE(log.has(logger::Level::Debug, "Snapshot of data/db: 4 files, 68.4 KiB, by " + method));
  EXPECT_TRUE(log.at(logger::Level::Info).empty());

  change();
  ASSERT_NE(live(), original);
  ASSERT_FALSE(restoreSnapshot(root, taken.entries));
  EXPECT_EQ(live(), original);
  EXPECT_FALSE(fs::exists(snapshot() + "/data/db.qv6-old"));

  ASSERT_FALSE(removeSnapshot(root));
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_FALSE(fs::exists(root + "/.qv6-discard"));
}

// A restore cut off after an entry's live one went aside, or after its copy
// came in, finishes when repeated, and a second repeat changes nothing.
TEST_F(SnapshotTest, RestoreFromEveryCutPointConverges) {
  enum class Cut { AfterAside, AfterCopyIn };
  const auto original = live();
  for (std::size_t at = 0; at < 2; ++at) {
    for (const Cut cut : {Cut::AfterAside, Cut::AfterCopyIn}) {
      SCOPED_TRACE(fmt::format("entry {}, cut {}", at, cut == Cut::AfterAside ? "after the aside rename"
                                                                               : "after the copy's rename"));
      const TakenSnapshot taken = take();
      change();
      const std::vector<ExchangeEntry> before(taken.entries.begin(), taken.entries.begin() + at);
      ASSERT_FALSE(restoreSnapshot(root, before));
      const std::string livePath = root + "/" + taken.entries[at].path;
      const std::string copy = snapshot() + "/" + taken.entries[at].path;
      ASSERT_EQ(std::rename(livePath.c_str(), (copy + ".qv6-old").c_str()), 0);
      if (cut == Cut::AfterCopyIn) {
        ASSERT_EQ(std::rename(copy.c_str(), livePath.c_str()), 0);
      }

      for (int round = 0; round < 2; ++round) {
        ASSERT_FALSE(restoreSnapshot(root, taken.entries)) << "round " << round;
        EXPECT_EQ(live(), original);
        EXPECT_FALSE(fs::exists(copy + ".qv6-old"));
      }
    }
  }
}

// A copy that is gone while the live entry is not it cannot be restored,
// and says which.
TEST_F(SnapshotTest, AMissingCopyIsAnError) {
  const TakenSnapshot taken = take();
  change();
  fs::remove_all(snapshot() + "/data/db");
  const Error err = restoreSnapshot(root, taken.entries);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the snapshot copy of data/db is missing");
  EXPECT_EQ(readFile(root + "/data/db/base/16384/new"), "new rows") << "the live entry stays";
}

// Only files, folders and links are taken: a FIFO fails the snapshot, which
// then leaves no folder and the live tree untouched.
TEST_F(SnapshotTest, AFifoIsRefused) {
  ASSERT_EQ(::mkfifo((root + "/data/db/base/pipe").c_str(), 0600), 0);
  const auto before = live();
  auto taken = takeSnapshot(root, paths, units);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), root + "/data/db/base/pipe: a FIFO, not taken in a snapshot");
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_FALSE(fs::exists(root + "/.qv6-discard"));
  EXPECT_EQ(live(), before);
}

// Unit files are written back only when they differ from the snapshot's
// (or are gone), so that an unchanged one is left alone and no reload is
// asked for.
TEST_F(SnapshotTest, UnitFilesRestoredOnlyWhenDifferent) {
  (void)take();
  const std::string webrest = unitDir + "/qv6-webrest.service";
  const std::string marlodb = unitDir + "/qv6-marlodb.service";
  const std::string oldWebrest = readFile(webrest);
  const std::string oldMarlodb = readFile(marlodb);
  struct Case {
    const char* name;
    std::function<void()> update;
    bool written;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false},
      {"the Web/REST unit rewritten", [&] { writeFile(webrest, "[Service]\nExecStart=/new/qv6-webrest\n"); }, true},
      {"the database unit removed", [&] { fs::remove(marlodb); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto webrestInode = inodeOf(webrest);
    const auto marlodbInode = inodeOf(marlodb);
    c.update();
    const bool webrestChanged = readFile(webrest) != oldWebrest;
    const bool marlodbChanged = !fs::exists(marlodb);
    auto written = restoreUnitFiles(root, unitDir);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(readFile(webrest), oldWebrest);
    EXPECT_EQ(readFile(marlodb), oldMarlodb);
    if (!webrestChanged) {
      EXPECT_EQ(inodeOf(webrest), webrestInode) << "left alone";
    }
    if (!marlodbChanged) {
      EXPECT_EQ(inodeOf(marlodb), marlodbInode) << "left alone";
    }
    EXPECT_EQ(fs::status(webrest).permissions(), static_cast<fs::perms>(0644));
  }
}

// The room check counts each file in whole 4 KiB blocks, a block per
// folder (and per folder the copy is made in), nothing for a missing path.
TEST_F(SnapshotTest, RoomInWholeBlocks) {
  auto room = snapshotRoom(root, paths);
  ASSERT_TRUE(room) << room.error().text();
  // The snapshot folder; data/db: its data/, db, base, 16384, 1259 in 18
  // blocks, the empty file in none, PG_VERSION, secret.key, the two links;
  // data/marlod.toml: its data/ and the file.
  EXPECT_EQ(*room, 4096u * (1 + (4 + 18 + 0 + 1 + 1 + 2) + 2));
}

}  // namespace
}  // namespace qv6
