/*
 * Writes run histories to a temporary folder, reads them back, and checks the file's text, the
 * limit on kept runs and the refusal of damaged files. readHistory gives a result around an
 * optional: the outer level is false on an error, the inner one is empty when there is no file.
 * Tests therefore check both levels before they use the history.
 */
#include "host/run_history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "files/json_text.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// A finished run in which only the start time and kind vary. Some tests pass a plain tag such as
// "1" or "newest" as the start time, to recognise the run afterwards.
HistoryEntry run(std::string started, RunKind kind = RunKind::Update) {
  return HistoryEntry{.runId = "0123456789abcdef0123456789abcdef",
                      .kind = kind,
                      .fromVersion = "6.2.60",
                      .toVersion = "6.2.61",
                      .result = "success",
                      .step = "Configuring uninstaller",
                      .startedAt = std::move(started),
                      .finishedAt = "2026-12-17T09:00:40Z"};
}

// Every shape of a run survives the file: one still open, one without a run
// ID or versions, a rolled-back one, a step that is no UTF-8.
TEST(RunHistoryTest, WhatIsWrittenIsReadBackOneRunPerLine) {
  ScopedTempDir dir;
  RunHistory history;
  // The lone byte \xe9 is not valid UTF-8 and the quotes need escaping in JSON. The file must
  // still be valid UTF-8, and reading it must give back the same bytes.
  history.runs.push_back(HistoryEntry{.kind = RunKind::NewInstallation, .toVersion = "6.2.60", .result = "failure",
                                      .rolledBack = true, .step = "Starting \"MarloDB\" service\xe9",
                                      .startedAt = "2026-12-17T08:00:00Z", .finishedAt = "2026-12-17T08:00:09Z"});
  history.runs.push_back(run("2026-12-17T09:00:00Z"));
  history.runs.push_back(HistoryEntry{.runId = "ff", .kind = RunKind::Removal, .fromVersion = "6.2.61",
                                      .startedAt = "2026-12-17T10:00:00Z"});
  // The empty history comes second and replaces the file of the first. It must read back as a
  // history without runs, which is not the same as no history.
  for (const RunHistory& written : {history, RunHistory{}}) {
    ASSERT_FALSE(writeHistory(dir.path(), written));
    auto read = readHistory(dir.path());
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
    EXPECT_EQ(**read, written);
  }
  ASSERT_FALSE(writeHistory(dir.path(), history));
  const std::string text = readFile(dir / "history.json");
  EXPECT_TRUE(isValidUtf8(text));
  // Pins the layout as well as the content: the format comes first, each run takes one line, and a
  // missing run ID is written as null.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": 1,\n  \"runs\": [\n    {\"run_id\": null, \"kind\": \"new-installation\""))
      << text;
  EXPECT_NE(text.find("\n    {\"run_id\": \"ff\", \"kind\": \"removal\", \"from\": \"6.2.61\", \"to\": null, "
                      "\"result\": null, \"rolled_back\": false, \"step\": null, \"started_at\": "
                      "\"2026-12-17T10:00:00Z\", \"finished_at\": null}\n  ]\n}\n"),
            std::string::npos)
      << text;
}

TEST(RunHistoryTest, TheOldestRunsGoBeyondTheLimit) {
  RunHistory history;
  // Adds runs "0" to "50", one more than the limit of 50, so "0" is dropped and "1" becomes the
  // oldest.
  for (int i = 0; i < 51; ++i) appendRun(history, run(std::to_string(i)));
  ASSERT_EQ(history.runs.size(), kHistoryLimit);
  EXPECT_EQ(history.runs.front().startedAt, "1");
  EXPECT_EQ(history.runs.back().startedAt, "50");
  // A file kept longer by someone else shrinks with the next run.
  for (int i = 0; i < 10; ++i) history.runs.push_back(run("x"));
  // The list holds 50 + 10 = 60 runs, and this one makes 61. Cutting back to 50 drops the 11
  // oldest, "1" to "11", and leaves "12" in front.
  appendRun(history, run("newest"));
  ASSERT_EQ(history.runs.size(), kHistoryLimit);
  EXPECT_EQ(history.runs.front().startedAt, "12");
  EXPECT_EQ(history.runs.back().startedAt, "newest");
}

TEST(RunHistoryTest, NoFileIsNoHistoryAndADamagedOneIsRefusedWithItsName) {
  ScopedTempDir dir;
  auto none = readHistory(dir / "missing");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  const std::string good = R"({"run_id": null, "kind": "update", "from": null, "to": "6.2.61", "result": null, )"
                           R"("rolled_back": false, "step": null, "started_at": "t", "finished_at": null})";
  auto with = [](std::string run) { return R"({"format": 1, "runs": [)" + run + "]}"; };
  // The text to replace must occur in good; otherwise find returns npos and replace throws.
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The unchanged run is accepted, so each refusal built from it below is due to its single
  // change.
  ASSERT_TRUE(parseHistory(with(good)));
  // A null "from" is accepted, but leaving the key out is refused, as the last case shows.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a valid run history: empty file"},
      {"[]", "not a valid run history: not a JSON object"},
      {R"({"format": 2, "runs": []})", "unknown history format 2"},
      {R"({"format": 1})", "not a valid run history: no \"runs\" list"},
      {with("1"), "not a valid run history: a run is not an object"},
      {with(replaced(R"("kind": "update")", R"("kind": "rollback")")),
       "not a valid run history: unknown run kind \"rollback\""},
      {with(replaced(R"("result": null)", R"("result": "done")")), "not a valid run history: unknown result \"done\""},
      {with(replaced(R"("started_at": "t")", R"("started_at": null)")),
       "not a valid run history: \"started_at\" is not a text"},
      {with(replaced(R"("rolled_back": false, )", "")), "not a valid run history: \"rolled_back\" is not a boolean"},
      {with(replaced(R"("from": null, )", "")), "not a valid run history: \"from\" is not a text"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    writeFile(dir / "history.json", text);
    auto read = readHistory(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), dir / "history.json" + ": " + error);
  }
  // The name has to be free before the link can be made. The link's target does not exist, yet
  // reading reports an error and not an absent history.
  fs::remove(dir / "history.json");
  fs::create_symlink("elsewhere", dir / "history.json");
  EXPECT_FALSE(readHistory(dir.path()));
  EXPECT_TRUE(writeHistory(dir.path(), RunHistory{})) << "never written through a link";
}

}  // namespace
}  // namespace qv6
