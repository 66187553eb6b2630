// The run history as the runs keep it beside their journal: added when a
// run begins, closed when it ends, the run before it closed as interrupted,
// and never a reason for a run to stop.
#include "flows/journal_records.h"

#include <gtest/gtest.h>

#include "flows/fake_system.h"
#include "support/log_capture.h"

namespace qv6 {
namespace {

using testing::FakeSystem;
using testing::LogCapture;

// The logger carries this id during a test, and the entry a run adds must carry it too. It differs
// from the "earlier" of openRun, so the two runs can be told apart.
const std::string kRunId = "0123456789abcdef0123456789abcdef";

// The run id is state of the logger that outlives a test, so the destructor clears it again. That
// also happens when a failed ASSERT leaves the test early.
struct RunIdScope {
  RunIdScope() { logger::setRunId(kRunId); }
  ~RunIdScope() { logger::setRunId({}); }
};

// An entry without result, step or finishedAt is a run still open, as an interrupted run leaves it
// behind.
HistoryEntry openRun(RunKind kind, std::string startedAt) {
  return HistoryEntry{.runId = "earlier", .kind = kind, .toVersion = "6.2.60", .startedAt = std::move(startedAt)};
}

TEST(RunHistoryRecordsTest, ARunIsAddedWhenItBeginsAndClosedLikeItsLastRun) {
  RunIdScope id;
  FakeSystem sys;
  // The installed record supplies the entry's fromVersion and the payload's manifest its
  // toVersion, hence two different versions.
  sys.record = InstallRecord{.version = "6.2.59"};
  sys.manifest = PayloadManifest{.version = "6.2.61"};
  sys.clock = "2026-12-17T09:00:00Z";
  RunJournal journal(sys);
  // A false result here means no error, so ASSERT_FALSE checks that the call succeeded.
  ASSERT_FALSE(journal.load());
  ASSERT_FALSE(journal.begin(RunKind::Update, "Stopping worker services"));
  ASSERT_TRUE(sys.history);
  ASSERT_EQ(sys.history->runs.size(), 1u);
  // Comparing the whole entry also proves that result, step and finishedAt are still unset after
  // begin.
  EXPECT_EQ(sys.history->runs[0],
            (HistoryEntry{.runId = kRunId, .kind = RunKind::Update, .fromVersion = "6.2.59",
                          .toVersion = "6.2.61", .startedAt = "2026-12-17T09:00:00Z"}));

  // This step replaces the one given to begin, and it is the one the closed entry must show.
  journal.record("Starting all running \"worker\" system services");
  // The clock moves on 30 seconds, so a finishedAt taken from the start would be noticed.
  sys.clock = "2026-12-17T09:00:30Z";
  ASSERT_FALSE(journal.end("completed-with-errors"));
  ASSERT_EQ(sys.history->runs.size(), 1u);
  const HistoryEntry& ended = sys.history->runs[0];
  ASSERT_TRUE(sys.journal && sys.journal->lastRun);
  const JournalLastRun& last = *sys.journal->lastRun;
  // status shows the journal's last run: the history's newest entry says the same.
  EXPECT_EQ(ended.kind, last.kind);
  EXPECT_EQ(ended.result, last.result);
  EXPECT_EQ(ended.step, last.step);
  EXPECT_EQ(ended.finishedAt, last.finishedAt);
  EXPECT_EQ(ended.result, "completed-with-errors");
  EXPECT_EQ(ended.step, "Starting all running \"worker\" system services");
  EXPECT_EQ(ended.finishedAt, "2026-12-17T09:00:30Z");
  EXPECT_EQ(ended.startedAt, "2026-12-17T09:00:00Z");
  EXPECT_FALSE(ended.rolledBack);
}

TEST(RunHistoryRecordsTest, ARolledBackInstallationEndsAtTheStepThatFailed) {
  RunIdScope id;
  FakeSystem sys;
  RunJournal journal(sys);
  ASSERT_FALSE(journal.load());
  ASSERT_FALSE(journal.begin(RunKind::NewInstallation, "Creating folders", {}, RootSnapshot{}));
  journal.record("Starting MarloDB service");
  // The rollback is marked apart from the step: the entry gets rolledBack, while its step stays
  // the one that was in progress before.
  journal.recordRollback();
  ASSERT_FALSE(journal.end("failure"));
  ASSERT_TRUE(sys.journal && sys.journal->lastRun);
  EXPECT_EQ(sys.journal->lastRun->kind, RunKind::NewInstallation);
  EXPECT_EQ(sys.journal->lastRun->step, "Starting MarloDB service");
  const HistoryEntry& entry = sys.history->runs.back();
  EXPECT_EQ(entry.kind, RunKind::NewInstallation);
  EXPECT_EQ(entry.result, "failure");
  EXPECT_TRUE(entry.rolledBack);
  EXPECT_EQ(entry.step, "Starting MarloDB service");
  // No installed record was set on the fake, so there is no version to come from.
  EXPECT_FALSE(entry.fromVersion);
}

// The run that never ended is closed by the next run's start with the step
// the journal holds, also when it was begun by a program that kept no
// history; a finished-forward one is closed as the success it became.
TEST(RunHistoryRecordsTest, TheRunThatNeverEndedIsClosedByTheNext) {
  // The journal calls this run a Rollback, but the history must show the NewInstallation it was
  // undoing, with rolledBack set.
  const JournalRun cutOff{.kind = RunKind::Rollback, .step = "Rolling back installation",
                          .startedAt = "2026-12-17T08:00:00Z", .rootBefore = RootSnapshot{}};
  const JournalRun webRestStarting{.kind = RunKind::NewInstallation, .step = "Starting Web/REST service",
                                   .startedAt = "2026-12-17T08:00:00Z", .rootBefore = RootSnapshot{}};
  struct Case {
    const char* name;
    std::optional<RunHistory> before;
    JournalRun interrupted;
    bool finishForward;
    HistoryEntry closed;
  };
  // It already has a result, so closing the interrupted run must leave it untouched.
  const HistoryEntry older{.kind = RunKind::Removal, .result = "success", .startedAt = "2026-12-16T08:00:00Z"};
  // An open entry keeps its own toVersion, 6.2.60; without a history the entry is built from the
  // journal, whose version is 6.2.1, and has no runId. An interrupted entry has no finishedAt,
  // while the one finished forward gets the clock's 09:00.
  const Case cases[] = {
      {"an open run", RunHistory{{older, openRun(RunKind::NewInstallation, "2026-12-17T08:00:00Z")}}, cutOff, false,
       HistoryEntry{.runId = "earlier", .kind = RunKind::NewInstallation, .toVersion = "6.2.60",
                    .result = "interrupted", .rolledBack = true, .step = "Rolling back installation",
                    .startedAt = "2026-12-17T08:00:00Z"}},
      {"no history yet", std::nullopt, cutOff, false,
       HistoryEntry{.kind = RunKind::NewInstallation, .toVersion = "6.2.1", .result = "interrupted",
                    .rolledBack = true, .step = "Rolling back installation", .startedAt = "2026-12-17T08:00:00Z"}},
      {"finished forward", RunHistory{{older, openRun(RunKind::NewInstallation, "2026-12-17T08:00:00Z")}},
       webRestStarting, true,
       HistoryEntry{.runId = "earlier", .kind = RunKind::NewInstallation, .toVersion = "6.2.60", .result = "success",
                    .step = "Starting Web/REST service", .startedAt = "2026-12-17T08:00:00Z",
                    .finishedAt = "2026-12-17T09:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunIdScope id;
    FakeSystem sys;
    sys.clock = "2026-12-17T09:00:00Z";
    sys.journal = Journal{.version = "6.2.1", .run = c.interrupted};
    sys.history = c.before;
    RunJournal journal(sys);
    ASSERT_FALSE(journal.load());
    // This has to come between load and begin, since begin would close the run as interrupted.
    if (c.finishForward) {
      ASSERT_FALSE(journal.closeFinishedForward());
    }
    ASSERT_FALSE(journal.begin(RunKind::Update, "Stopping worker services"));
    ASSERT_TRUE(sys.history);
    const auto& runs = sys.history->runs;
    ASSERT_GE(runs.size(), 2u);
    if (c.before) {
      EXPECT_EQ(runs.front(), older);
    }
    // The new run is last, so the closed one is just before it: index 1 of three entries with a
    // history, index 0 of two without.
    EXPECT_EQ(runs[runs.size() - 2], c.closed);
    EXPECT_EQ(runs.back().runId, kRunId);
    EXPECT_FALSE(runs.back().result);
  }
}

TEST(RunHistoryRecordsTest, AHistoryThatFailsNeverStopsTheRun) {
  RunIdScope id;
  {
    SCOPED_TRACE("damaged: left as it is, one warning");
    LogCapture log;
    FakeSystem sys;
    sys.historyReadError = Error("/var/lib/qv6-setup/history.json: not a valid run history: empty file");
    RunJournal journal(sys);
    ASSERT_FALSE(journal.load());
    ASSERT_FALSE(journal.begin(RunKind::Repair, "Stopping worker services"));
    ASSERT_FALSE(journal.end("success"));
    // Nothing was written in place of the history that could not be read.
    EXPECT_FALSE(sys.history);
    // The exact list shows that begin and end together warn only once.
    EXPECT_EQ(log.at(logger::Level::Warn),
              (std::vector<std::string>{"Could not read the run history, this run is not added to it: "
                                        "/var/lib/qv6-setup/history.json: not a valid run history: empty file"}));
    // The journal is kept independently of the history, so it still records the result.
    EXPECT_EQ(sys.journal->lastRun->result, "success");
  }
  {
    SCOPED_TRACE("its start not written: the run is added whole at its end");
    LogCapture log;
    FakeSystem sys;
    sys.historyWriteError = Error("open /var/lib/qv6-setup: no space left on device");
    RunJournal journal(sys);
    ASSERT_FALSE(journal.load());
    ASSERT_FALSE(journal.begin(RunKind::Removal, "Stopping and removing worker services"));
    EXPECT_TRUE(log.has(logger::Level::Warn,
                        "Could not write the run history: open /var/lib/qv6-setup: no space left on device"));
    // Writing works again from here on, so the end has to add the entry that begin could not
    // store.
    sys.historyWriteError = {};
    ASSERT_FALSE(journal.endRemovalAndForget());
    ASSERT_TRUE(sys.history);
    ASSERT_EQ(sys.history->runs.size(), 1u);
    EXPECT_EQ(sys.history->runs[0].kind, RunKind::Removal);
    EXPECT_EQ(sys.history->runs[0].result, "success");
    EXPECT_FALSE(sys.history->runs[0].toVersion);
    // The state folder goes last, after the history has received the finished run.
    EXPECT_EQ(sys.calls.back(), "remove state folder");
  }
}

}  // namespace
}  // namespace qv6
