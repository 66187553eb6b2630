#include "deploy/staged_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "host/layout.h"
#include "support/bar_capture.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::BarCapture;
using testing::FakePayloadTree;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// Every entry below `folder` ("bin/marlod" -> its content, a folder -> "/").
using Tree = std::map<std::string, std::string>;
Tree treeAt(const std::string& folder) {
  Tree out;
  if (!fs::exists(folder)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().string().substr(folder.size() + 1);
    out[rel] = it->is_directory() ? "/" : readFile(it->path().string());
  }
  return out;
}

// The installed tree without the exchange's own folders.
Tree installed(const std::string& root) {
  Tree out;
  for (const auto& [path, content] : treeAt(root)) {
    if (!path.starts_with(".qv6-")) out[path] = content;
  }
  return out;
}

FakePayloadTree payloadOf(const std::string& version) {
  FakePayloadTree payload;
  for (const char* program : {"marlod", "qv6-webrest", "qv6-wrk"}) payload.addFile(program, version + " " + program);
  payload.addFile("marlod.toml", version + " config\n");
  payload.addFile("qvseula.pdf", "%PDF " + version);
  payload.addFile("roots/admin/index.html", version + " admin");
  payload.addFile("roots/setup/" + version + ".js", version);
  payload.addFile("templates/notification.txt", version);
  return payload;
}

// An installation of version 1 with what an update keeps: its database,
// its configuration and a file of the operator's.
struct StagedTreeTest : ::testing::Test {
  ScopedTempDir tmp;
  LogCapture log;
  BarCapture bars;
  std::string root = tmp / "ServerV6";

  void SetUp() override {
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/data/db");
    for (const char* program : {"marlod", "qv6-webrest", "qv6-wrk"}) {
      writeFile(root + "/bin/" + program, std::string("1 ") + program);
    }
    writeFile(root + "/bin/qvseula.pdf", "%PDF 1");
    writeFile(root + "/bin/operator-notes.txt", "mine");
    writeFile(root + "/data/marlod.toml", "edited config\n");
    writeFile(root + "/data/db/table.dat", "rows");
    fs::create_directories(root + "/data/roots/admin");
    writeFile(root + "/data/roots/admin/index.html", "1 admin");
    writeFile(root + "/data/roots/admin/old.js", "1");
    // No templates folder: an entry the installation lacks is moved in.
  }

  std::vector<ExchangeEntry> stage(bool keepConfig = true) {
    auto entries = stagePayload(payloadOf("2"), keepConfig, DeployOptions{.root = root, .bars = bars.output()});
    EXPECT_TRUE(entries) << entries.error().text();
    return entries ? *entries : std::vector<ExchangeEntry>{};
  }
};

// Staging leaves the installed tree alone; the exchange of every entry puts
// the new tree in place and the replaced one in the staging folder, never
// touching what the payload does not hold (data/db, the kept configuration,
// the operator's file); the replaced tree is set aside and kept, one
// generation. The same with renames in place of the exchange.
TEST_F(StagedTreeTest, ExchangingEveryEntryReplacesOnlyWhatThePayloadHolds) {
  for (const bool atomic : {true, false}) {
    SCOPED_TRACE(atomic ? "RENAME_EXCHANGE" : "renames");
    fs::remove_all(root + "/.qv6-previous");
    if (!atomic) {
      // Back to version 1 for the second round.
      fs::remove_all(root);
      SetUp();
    }
    const Tree before = installed(root);
    const std::vector<ExchangeEntry> entries = stage();
    EXPECT_EQ(installed(root), before) << "staging changes nothing installed";
    std::vector<std::string> paths;
    for (const ExchangeEntry& entry : entries) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"data/roots", "data/templates", "bin/qvseula.pdf", "bin/marlod",
                                               "bin/qv6-webrest", "bin/qv6-wrk"}))
        << "the kept marlod.toml is not staged";

    for (const ExchangeEntry& entry : entries) ASSERT_FALSE(exchangeEntry(root, entry, atomic)) << entry.path;
    const Tree after = installed(root);
    EXPECT_EQ(after.at("bin/marlod"), "2 marlod");
    EXPECT_EQ(after.at("data/roots/admin/index.html"), "2 admin");
    EXPECT_FALSE(after.contains("data/roots/admin/old.js"));
    EXPECT_EQ(after.at("data/templates/notification.txt"), "2");
    EXPECT_EQ(after.at("data/marlod.toml"), "edited config\n");
    EXPECT_EQ(after.at("data/db/table.dat"), "rows");
    EXPECT_EQ(after.at("bin/operator-notes.txt"), "mine");
    EXPECT_EQ(::access((root + "/bin/marlod").c_str(), X_OK), 0) << "a program staged executable";

    ASSERT_FALSE(settleExchange(root));
    EXPECT_FALSE(fs::exists(root + "/.qv6-staging"));
    auto kept = keepPrevious(root);
    ASSERT_TRUE(kept && *kept);
    const Tree previous = treeAt(root + "/.qv6-previous");
    EXPECT_EQ(previous.at("bin/marlod"), "1 marlod");
    EXPECT_EQ(previous.at("data/roots/admin/old.js"), "1");
    EXPECT_FALSE(previous.contains("data/marlod.toml"));
    EXPECT_FALSE(previous.contains("data/db"));
    auto again = keepPrevious(root);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "nothing replaced since";
    EXPECT_EQ(treeAt(root + "/.qv6-previous"), previous);
  }
}

// A run cut off at any point of the exchange: after k whole exchanges, or
// between the renames of the fallback. Undoing brings back the installed
// tree exactly as before the run, and undoing again changes nothing.
TEST_F(StagedTreeTest, UndoBringsBackTheInstalledTreeFromAnyPoint) {
  enum class Cut { None, AfterFirstRename, AfterSecondRename };
  const Tree original = installed(root);
  for (std::size_t done = 0; done <= 6; ++done) {
    for (const Cut cut : {Cut::None, Cut::AfterFirstRename, Cut::AfterSecondRename}) {
      if (done == 6 && cut != Cut::None) continue;
      SCOPED_TRACE(fmt::format("{} entries exchanged, cut {}", done, static_cast<int>(cut)));
      const std::vector<ExchangeEntry> entries = stage();
      ASSERT_EQ(entries.size(), 6u);
      for (std::size_t i = 0; i < done; ++i) ASSERT_FALSE(exchangeEntry(root, entries[i], i % 2 == 0));
      if (cut != Cut::None && fs::exists(root + "/" + entries[done].path)) {
        const std::string live = root + "/" + entries[done].path;
        const std::string staged = root + "/.qv6-staging/" + entries[done].path;
        ASSERT_EQ(std::rename(live.c_str(), (staged + ".qv6-old").c_str()), 0);
        if (cut == Cut::AfterSecondRename) {
          ASSERT_EQ(std::rename(staged.c_str(), live.c_str()), 0);
        }
      }
      ASSERT_FALSE(undoExchange(root, entries));
      EXPECT_EQ(installed(root), original);
      EXPECT_FALSE(fs::exists(root + "/.qv6-staging"));
      ASSERT_FALSE(undoExchange(root, entries));
      EXPECT_EQ(installed(root), original);
    }
  }
}

// A staging that fails (a payload file that cannot be read) leaves no
// staging folder and the installed tree as it was; a staging folder a
// cut-off run left behind is replaced.
TEST_F(StagedTreeTest, AFailedStagingLeavesTheInstalledTree) {
  const Tree before = installed(root);
  fs::create_directories(root + "/.qv6-staging/bin");
  writeFile(root + "/.qv6-staging/bin/half-written", "x");
  FakePayloadTree payload = payloadOf("2");
  payload.failRead("qv6-wrk");
  auto entries = stagePayload(payload, true, DeployOptions{.root = root, .bars = bars.output()});
  ASSERT_FALSE(entries);
  EXPECT_FALSE(fs::exists(root + "/.qv6-staging"));
  EXPECT_EQ(installed(root), before);
  const std::vector<ExchangeEntry> staged = stage();
  EXPECT_FALSE(fs::exists(root + "/.qv6-staging/bin/half-written"));
  EXPECT_EQ(staged.size(), 6u);
}

// A tree replaced by an earlier maintenance that did not end stays the one
// set aside (it is the version last recorded); the tree this run replaced
// goes.
TEST_F(StagedTreeTest, AnEarlierReplacedTreeStays) {
  fs::create_directories(root + "/.qv6-replaced/bin");
  writeFile(root + "/.qv6-replaced/bin/marlod", "0 marlod");
  for (const ExchangeEntry& entry : stage()) ASSERT_FALSE(exchangeEntry(root, entry));
  ASSERT_FALSE(settleExchange(root));
  EXPECT_FALSE(fs::exists(root + "/.qv6-staging"));
  EXPECT_FALSE(fs::exists(root + "/.qv6-discard"));
  EXPECT_EQ(readFile(root + "/.qv6-replaced/bin/marlod"), "0 marlod");
}

}  // namespace
}  // namespace qv6
