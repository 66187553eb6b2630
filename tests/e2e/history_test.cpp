// `history` after the runs of a host's life: installation, update, failed
// update, repair, removal and a new installation, newest first, with what
// `status` says of the last; the oldest run goes when a run is added to a
// full history; a damaged history stops nothing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The path as the setup program sees it inside the sandbox; the tests put it through `host()`
// before they touch the file themselves.
const std::string kHistory = "/var/lib/qv6-setup/history.json";

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next run reads it. The folder must exist already: a stream creates none, and
// a failed open goes unreported here.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Parses without exceptions: bad JSON gives a discarded value, which fails the test here with both
// output streams shown.
Json parsed(const RunResult& r) {
  Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

// Holds no host of its own: each test makes one in its body, which a skip in SetUp keeps from
// running.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

// Six runs change the host and must be recorded; the `history` and `status` calls between them
// must not be, or the count of six below fails.
TEST_F(HistoryTest, EveryRunOfTheHostIsListedNewestFirst) {
  if (std::string(QV6_SIGNING_KEY_FILE).empty()) GTEST_SKIP() << "an unsigned build cannot sign a second program";
  Host h;
  RunResult none = h.setup({"history"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No setup run recorded on this host.\n");
  EXPECT_EQ(parsed(h.setup({"history", "--json"})), (Json{{"runs", Json::array()}}));

  // As text "6.10.1" sorts before "6.2.60", so the first run of this program counts as an update
  // only if the version parts are compared as numbers.
  const std::string newer = packRelease(h, "v6.10.1", {.version = "6.10.1"});
  const RunOptions plain{.env = {{"NO_COLOR", "1"}}};
  ASSERT_EQ(h.setup({"install"}).status, 0);
  ASSERT_EQ(h.sandbox().run({newer, "install"}, plain).status, 0);
  const std::string fault = "stop@qv6-webrest.service.exit";
  // Makes the stop of the Web/REST service fail, so this run ends in that step with exit 1. 6.10.1
  // is installed by then, hence an update from 6.10.1 to 6.10.1 in the table below.
  h.systemctlFault(fault, "1");
  ASSERT_EQ(h.sandbox().run({newer, "install"}, plain).status, 1);
  // The fault has to go before the repair and the removal, which are both expected to succeed.
  fs::remove(h.host("/run/qv6-systemctl-double/control/" + fault));
  ASSERT_EQ(h.sandbox().run({newer, "install", "--repair"}, plain).status, 0);
  ASSERT_EQ(h.setup({"uninstall", "-s"}).status, 0);
  // The removal takes everything of the state folder but the history.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(h.host("/var/lib/qv6-setup"))) {
    left.insert(entry.path().filename());
  }
  EXPECT_EQ(left, std::set<std::string>{"history.json"});
  EXPECT_EQ(h.setup({"status"}).status, 3);
  ASSERT_EQ(h.setup({"install"}).status, 0);

  RunResult r = h.setup({"history", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json runs = parsed(r)["runs"];
  ASSERT_EQ(runs.size(), 6u) << r.out;
  struct Expected {
    const char* kind;
    Json from, to;
    const char* result;
    Json step;
  };
  // Newest first, the reverse of the calls above. `from` is null where nothing was installed
  // before and `to` is null where nothing is left; `step` is the last step reached, for the failed
  // update the one that failed.
  const Expected expected[] = {
      {"new-installation", nullptr, "6.2.60", "success", "Configuring uninstaller"},
      {"removal", "6.10.1", nullptr, "success", "Removing files and folders"},
      {"repair", "6.10.1", "6.10.1", "success", "Configuring uninstaller"},
      {"update", "6.10.1", "6.10.1", "failure", "Stopping Web/REST service"},
      {"update", "6.2.60", "6.10.1", "success", "Configuring uninstaller"},
      {"new-installation", nullptr, "6.2.60", "success", "Configuring uninstaller"},
  };
  std::set<std::string> ids;
  // Sorts after any timestamp of a four-digit year, so the newest run passes the first comparison.
  std::string later = "9999";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& run = runs[i];
    EXPECT_EQ(run["kind"], expected[i].kind);
    EXPECT_EQ(run["from"], expected[i].from);
    EXPECT_EQ(run["to"], expected[i].to);
    EXPECT_EQ(run["result"], expected[i].result);
    EXPECT_EQ(run["step"], expected[i].step);
    EXPECT_EQ(run["rolled_back"], false);
    ASSERT_TRUE(run["run_id"].is_string());
    EXPECT_TRUE(std::regex_match(run["run_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    ids.insert(run["run_id"].get<std::string>());
    const std::string started = run["started_at"];
    const std::string finished = run["finished_at"];
    EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << started;
    EXPECT_LE(started, finished);
    // The timestamps have one fixed-width UTC form, so comparing text compares time. Going back in
    // time, each run must have finished no later than the next newer one started; equal values
    // pass, as the resolution is one second.
    EXPECT_LE(finished, later);
    later = started;
  }
  EXPECT_EQ(ids.size(), runs.size()) << "one ID per run";

  // status tells the same last run.
  const Json last = parsed(h.setup({"status", "--json"}))["last_run"];
  // Compares the whole object, so an additional key in `last_run` fails as well.
  EXPECT_EQ(last, (Json{{"kind", runs[0]["kind"]}, {"result", runs[0]["result"]}, {"step", runs[0]["step"]},
                        {"finished_at", runs[0]["finished_at"]}}));

  RunResult table = h.setup({"history"});
  EXPECT_EQ(table.status, 0);
  const auto rows = lines(table.out);
  // One heading and six runs: row 4 is therefore `runs[3]`, the failed update.
  ASSERT_EQ(rows.size(), 7u) << table.out;
  EXPECT_TRUE(rows[0].starts_with("Started ")) << rows[0];
  EXPECT_NE(rows[4].find(" update "), std::string::npos) << rows[4];
  EXPECT_NE(rows[4].find(" failure "), std::string::npos) << rows[4];
  EXPECT_NE(rows[4].find(" Stopping Web/REST service "), std::string::npos) << rows[4];
  EXPECT_NE(rows[4].find(runs[3]["run_id"].get<std::string>()), std::string::npos) << rows[4];
}

// A full history loses its oldest run to the next; a run the history shows
// as never ended is closed as interrupted.
TEST_F(HistoryTest, TheFiftyFirstRunDropsTheOldest) {
  Host h;
  std::string runs;
  for (int i = 0; i < 50; ++i) {
    // Written oldest first: run 0 starts at 00:00 and run 49 at 00:49. Only run 49 has a null
    // result; `finished_at` is null in all of them, so it is the missing result that marks a run
    // as not ended.
    runs += fmt::format(R"({}{{"run_id": "{:032x}", "kind": "update", "from": "6.2.59", "to": "6.2.60", )"
                        R"("result": {}, "rolled_back": false, "step": null, )"
                        R"("started_at": "2026-01-01T00:{:02}:00Z", "finished_at": null}})",
                        i == 0 ? "" : ",", i, i == 49 ? "null" : "\"success\"", i);
  }
  fs::create_directories(h.host("/var/lib/qv6-setup"));
  // Sets mode 0700 exactly, whatever the umask left on the new folder.
  fs::permissions(h.host("/var/lib/qv6-setup"), fs::perms::owner_all);
  writeText(h.host(kHistory), R"({"format": 1, "runs": [)" + runs + "]}");
  ASSERT_EQ(h.setup({"install"}).status, 0);

  const Json after = parsed(h.setup({"history", "--json"}))["runs"];
  ASSERT_EQ(after.size(), 50u);
  // The recorded runs are all updates to 6.2.60, yet this one is a new installation: the kind
  // follows what is installed, not the history.
  EXPECT_EQ(after[0]["kind"], "new-installation");
  EXPECT_EQ(after[0]["result"], "success");
  EXPECT_EQ(after[1]["started_at"], "2026-01-01T00:49:00Z");
  EXPECT_EQ(after[1]["result"], "interrupted");
  EXPECT_EQ(after[2]["result"], "success");
  // With the new run at index 0, index k holds old run 50 - k: index 1 is run 49, index 49 is run
  // 1, and run 0 is gone.
  EXPECT_EQ(after[49]["run_id"], fmt::format("{:032x}", 1)) << "the oldest went";
}

TEST_F(HistoryTest, ADamagedHistoryIsNamedAndStopsNoRun) {
  Host h;
  fs::create_directories(h.host("/var/lib/qv6-setup"));
  fs::permissions(h.host("/var/lib/qv6-setup"), fs::perms::owner_all);
  // The text breaks off after the opening bracket, its 23rd character, which gives the offset 23
  // in both messages below.
  writeText(h.host(kHistory), R"({"format": 1, "runs": [)");
  RunResult r = h.setup({"history"});
  // An unreadable history differs from an empty one, which prints a line and exits 0: here
  // standard output stays empty and the reason goes to standard error.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qv6-setup history: cannot read the run history: /var/lib/qv6-setup/history.json: not a valid "
                   "run history: unexpected end of JSON at offset 23\n");
  ASSERT_EQ(h.setup({"install"}).status, 0);
  // The installation succeeds but must leave the damaged text exactly as it was, neither replaced
  // by a new history nor added to.
  EXPECT_EQ(readText(h.host(kHistory)), R"({"format": 1, "runs": [)") << "left for the operator";
  const auto warnings = logMessages(h.log(), "warn");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Could not read the run history, this run is not added to it: /var/lib/qv6-setup/history.json: "
                      "not a valid run history: unexpected end of JSON at offset 23"),
            warnings.end());
}

}  // namespace
}  // namespace qv6::e2e
