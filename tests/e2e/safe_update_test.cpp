// A maintenance replaces the installed tree whole or not at all: a copy
// that fails leaves the installed files as they were, a file system without
// room for the new files refuses the run before anything is stopped.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kRoot = "/opt/Tellurix/ServerV6";

// The entries below /opt, with their content.
Manifest installedFiles(const Host& h) {
  Manifest out;
  for (const auto& [path, entry] : hostManifest(h)) {
    if (path.starts_with("/opt/")) out[path] = entry;
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The disk fills while the new files are staged (a folder that cannot be
// made: no space left on device): the step fails with its lines and the
// installed files stay byte for byte, the staged ones gone; the next run
// updates.
TEST(SafeUpdateTest, ACopyThatFailsLeavesTheInstalledFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is needed to fail a system call";
  Host h;
  ASSERT_EQ(h.setup({"install"}).status, 0);
  const Manifest before = installedFiles(h);

  RunResult r = h.sandbox().run({"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=mkdir", "-e",
                                 "inject=mkdir:error=ENOSPC:when=10", h.sandbox().exe(), "install"},
                                {.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> seen = transcript(r.out);
  EXPECT_TRUE(contains(seen, "ERROR")) << r.out;
  const auto failure = std::find_if(seen.begin(), seen.end(), [](const std::string& line) {
    return line.starts_with("!! Error copying files: mkdir " + kRoot + "/.qv6-staging/");
  });
  ASSERT_NE(failure, seen.end()) << r.out;
  EXPECT_TRUE(failure->ends_with(": no space left on device")) << *failure;
  EXPECT_EQ(manifestDiff(before, installedFiles(h)), "");

  RunResult again = h.setup({"install"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(contains(transcript(again.out), "Maintenance completed successfully.")) << again.out;
}

// A file system with less room than the new files need: the run is refused
// with the figures before the first service is stopped, nothing changed.
TEST(SafeUpdateTest, NoRoomForTheNewFilesRefusesBeforeAnythingStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  Host h;
  // /opt a small file system of its own (it vanishes with the run, so the
  // whole story is told in one shell): installed, filled up to 200 kB,
  // updated.
  const std::string script =
      "\"$0\" install > /dev/null 2>&1 || exit 90\n"
      "free=$(df --output=avail -B1 /opt | tail -n 1)\n"
      "head -c $((free - 200000)) /dev/zero > /opt/filler\n"
      "find /opt/Tellurix -type f -exec sha256sum {} + | sort > /tmp/before.txt\n"
      "\"$0\" install\n"
      "echo \"status=$?\"\n"
      "find /opt/Tellurix -type f -exec sha256sum {} + | sort > /tmp/after.txt\n"
      "cmp -s /tmp/before.txt /tmp/after.txt && echo 'files unchanged'\n";
  const std::size_t callsBefore = h.systemctlCalls().size();
  RunResult r = h.sandbox().run({"/bin/sh", "-c", script, h.sandbox().exe()},
                                {.env = {{"NO_COLOR", "1"}}, .optTmpfsSize = "16m"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> seen = transcript(r.out);
  const auto refusal = std::find_if(seen.begin(), seen.end(), [](const std::string& line) {
    return line.starts_with(":: Not enough free space in " + kRoot +
                            " for the new files, setup cannot continue: they need ");
  });
  ASSERT_NE(refusal, seen.end()) << r.out;
  EXPECT_NE(refusal->find(" free and room for "), std::string::npos) << *refusal;
  ASSERT_NE(refusal + 1, seen.end());
  EXPECT_EQ(*(refusal + 1),
            "!! Nothing was stopped or changed; make room on that file system, then run setup again");
  EXPECT_TRUE(contains(seen, "status=1")) << r.out;
  EXPECT_TRUE(contains(seen, "files unchanged")) << r.out;
  EXPECT_FALSE(contains(seen, ":: Stopping all running \"worker\" system services... ")) << r.out;
  const std::vector<std::string> calls = h.systemctlCalls();
  EXPECT_TRUE(std::none_of(calls.begin() + static_cast<long>(callsBefore), calls.end(),
                           [](const std::string& call) { return call.starts_with("stop "); }))
      << "nothing stopped";
}

// After an update the tree it replaced stays, one generation, beside the
// installed one: that version's files byte for byte (not the marlod.toml the
// update kept, nor the database), its version and files in the record, a
// line in status; verify finds nothing extra. The next update replaces it;
// the removal takes it with the root.
TEST(SafeUpdateTest, TheReplacedVersionIsKeptOneGeneration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  Host h;
  ASSERT_EQ(h.setup({"install"}).status, 0);
  const std::string marlod = kRoot + "/bin/marlod";
  const std::string kept = kRoot + "/.qv6-previous";
  std::vector<std::string> versions = {readText(h.host(marlod))};
  auto install = [&h](const std::string& program) {
    return h.sandbox().run({program, "install"}, {.env = {{"NO_COLOR", "1"}}});
  };
  for (const std::string version : {"6.2.61", "6.2.62"}) {
    SCOPED_TRACE(version);
    const std::string before = version == "6.2.61" ? "6.2.60" : "6.2.61";
    RunResult r = install(packRelease(h, "v" + version, {.version = version}));
    ASSERT_EQ(r.status, 0) << r.out;
    versions.push_back(readText(h.host(marlod)));
    EXPECT_NE(versions.back(), versions[versions.size() - 2]) << "another version's program";
    EXPECT_EQ(readText(h.host(kept + "/bin/marlod")), versions[versions.size() - 2]);
    EXPECT_FALSE(fs::exists(h.host(kept + "/data/marlod.toml"))) << "kept by the update, in place";
    EXPECT_FALSE(fs::exists(h.host(kept + "/data/db")));
    EXPECT_TRUE(fs::exists(h.host(kRoot + "/data/marlod.toml")));
    EXPECT_FALSE(fs::exists(h.host(kRoot + "/.qv6-replaced")));
    EXPECT_FALSE(fs::exists(h.host(kRoot + "/.qv6-staging")));

    const Json status = Json::parse(h.setup({"status", "--json"}).out);
    EXPECT_EQ(status.at("version"), version);
    EXPECT_EQ(status.at("previous").at("version"), before);
    EXPECT_TRUE(status.at("previous").at("kept_at").is_string());
    const RunResult table = h.setup({"status"});
    EXPECT_NE(table.out.find("\nPrevious version: " + before + ", kept "), std::string::npos) << table.out;
    const Json record = Json::parse(readText(h.host("/var/lib/qv6-setup/installation.json")));
    bool listed = false;
    for (const Json& file : record.at("previous").at("manifest").at("files")) {
      EXPECT_FALSE(file.at("path").get<std::string>().starts_with("data/marlod.toml"));
      if (file.at("path") == "bin/marlod") {
        listed = true;
        EXPECT_EQ(file.at("size").get<std::size_t>(), versions[versions.size() - 2].size());
      }
    }
    EXPECT_TRUE(listed);
    const RunResult verify = h.setup({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
  ASSERT_EQ(h.setup({"uninstall", "-s"}).status, 0);
  EXPECT_FALSE(fs::exists(h.host(kRoot)));
}

}  // namespace
}  // namespace qv6::e2e
