/*
 * Checks how the run history is shown to the operator: the word for a run's state, the JSON
 * document and the text table. The fixture stores its runs oldest first, and both listings turn
 * that order round, so entry 0 comes out last. The flag passed beside the history decides whether
 * a newest run without a result reads as running or as interrupted.
 */
#include "flows/history.h"

#include <gtest/gtest.h>

#include "files/json_text.h"

namespace qv6 {
namespace {

RunHistory threeRuns() {
  // The middle run has no run ID and the last no end time, so both listings must show missing
  // values: null in the JSON, a dash in the table.
  return RunHistory{{
      HistoryEntry{.runId = "aaaa", .kind = RunKind::NewInstallation, .toVersion = "6.2.60", .result = "success",
                   .step = "Configuring uninstaller", .startedAt = "2026-12-17T08:00:00Z",
                   .finishedAt = "2026-12-17T08:01:00Z"},
      HistoryEntry{.kind = RunKind::Update, .fromVersion = "6.2.60", .toVersion = "6.2.61", .result = "failure",
                   .rolledBack = false, .step = "Starting MarloDB service", .startedAt = "2026-12-17T09:00:00Z",
                   .finishedAt = "2026-12-17T09:00:20Z"},
      HistoryEntry{.runId = "cccc", .kind = RunKind::Repair, .fromVersion = "6.2.60", .toVersion = "6.2.60",
                   .startedAt = "2026-12-17T10:00:00Z"},
  }};
}

// A run that has not ended is running only while a run holds the lock, and
// then only the newest one.
TEST(HistoryCommandTest, ARunThatHasNotEndedIsRunningOrInterrupted) {
  RunHistory history = threeRuns();
  // Entries 0 and 2 are now both without a result, which shows that only the newest may read as
  // running.
  history.runs[0].result.reset();
  EXPECT_EQ(shownResult(history, 2, true), "running");
  EXPECT_EQ(shownResult(history, 2, false), "interrupted");
  EXPECT_EQ(shownResult(history, 0, true), "interrupted");
  EXPECT_EQ(shownResult(history, 1, true), "failure");
}

TEST(HistoryCommandTest, JsonListsTheRunsNewestFirst) {
  auto doc = parseJson(historyJson(threeRuns(), false));
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ((*doc)["runs"].size(), 3u);
  const Json& newest = (*doc)["runs"][0];
  EXPECT_EQ(newest["run_id"], "cccc");
  EXPECT_EQ(newest["result"], "interrupted");
  EXPECT_TRUE(newest["finished_at"].is_null());
  const Json& failed = (*doc)["runs"][1];
  EXPECT_TRUE(failed["run_id"].is_null());
  EXPECT_EQ(failed["from"], "6.2.60");
  EXPECT_EQ(failed["to"], "6.2.61");
  EXPECT_EQ(failed["step"], "Starting MarloDB service");
  EXPECT_EQ((*doc)["runs"][2]["kind"], "new-installation");
  EXPECT_TRUE((*doc)["runs"][2]["from"].is_null());
  EXPECT_EQ(historyJson(RunHistory{}, false), "{\n  \"runs\": []\n}\n");
}

TEST(HistoryCommandTest, TheTableShowsTheStepOfARunThatDidNotSucceed) {
  RunHistory history = threeRuns();
  history.runs[1].rolledBack = true;
  // Each column but the last is as wide as its longest cell plus two spaces: "failure, rolled
  // back" has 20 characters, so Result takes 22. The successful run has a step in the history,
  // "Configuring uninstaller", and still shows a dash.
  EXPECT_EQ(historyTable(history, true),
            "Started               Ended                 Kind              From    To      Result                "
            "Step                      Run ID\n"
            "2026-12-17T10:00:00Z  -                     repair            6.2.60  6.2.60  running               "
            "-                         cccc\n"
            "2026-12-17T09:00:00Z  2026-12-17T09:00:20Z  update            6.2.60  6.2.61  failure, rolled back  "
            "Starting MarloDB service  -\n"
            "2026-12-17T08:00:00Z  2026-12-17T08:01:00Z  new-installation  -       6.2.60  success               "
            "-                         aaaa\n");
  EXPECT_EQ(historyTable(RunHistory{}, false), "No setup run recorded on this host.\n");
}

}  // namespace
}  // namespace qv6
