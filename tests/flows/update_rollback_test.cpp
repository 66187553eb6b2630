// An update with --rollback-on-failure against a recording host: what it
// keeps until its new version is proven, what a failure at each point
// brings back, a rollback that cannot finish, and the recovery of a run cut
// off before it was proven.
#include "flows/update_rollback.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "flows/fake_system.h"
#include "flows/flow_run.h"
#include "flows/install_or_update.h"
#include "flows/maintenance.h"
#include "flows/version_rollback.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"

namespace qv6 {
namespace {

using testing::FakeSystem;
using testing::FlowOutcome;
using testing::runFlow;

// A host with version 6.2.60 recorded, both unit files, the database,
// Web/REST and worker a running; the payload is 6.2.61.
FakeSystem updatableHost() {
  FakeSystem sys;
  sys.files = {"/etc/systemd/system/qv6-webrest.service", "/etc/systemd/system/qv6-marlodb.service",
               "/opt/Tellurix/ServerV6/data/marlod.toml"};
  sys.workers = {"qv6-wrk-a.service"};
  sys.active = {"qv6-wrk-a.service", "qv6-webrest", "qv6-marlodb"};
  sys.record = InstallRecord{.version = "6.2.60"};
  sys.manifest = PayloadManifest{.version = "6.2.61"};
  return sys;
}

FlowOutcome updateOn(FakeSystem& sys, bool rollBack = true) {
  const testing::FakePayloadTree payload;
  return runFlow(sys, RunSettings{.rollbackOnFailure = rollBack},
                 [&](qv6::Run& run) { return update(run, payload, false, {}); });
}

// The calls from the first that begins with `first` on.
std::vector<std::string> callsFrom(const FakeSystem& sys, const std::string& first) {
  auto it = std::find_if(sys.calls.begin(), sys.calls.end(),
                         [&](const std::string& call) { return call.starts_with(first); });
  return {it, sys.calls.end()};
}

bool called(const FakeSystem& sys, const std::string& call) {
  return std::find(sys.calls.begin(), sys.calls.end(), call) != sys.calls.end();
}

// Until the health check has passed, the journal keeps what brings 6.2.60
// back; then it keeps neither, the replaced tree is set aside, the
// snapshot goes and the run ends as an update would.
TEST(UpdateRollbackTest, TheOldVersionIsKeptUntilTheNewOneIsProven) {
  FakeSystem sys = updatableHost();
  const FlowOutcome out = updateOn(sys);
  EXPECT_EQ(out.status, 0);
  ASSERT_FALSE(sys.journalWrites.empty());
  const JournalRun& begun = *sys.journalWrites.front().run;
  ASSERT_TRUE(begun.rollback.has_value());
  EXPECT_EQ(begun.rollback->from, "6.2.60");
  EXPECT_EQ(begun.rollback->to, "6.2.61");
  const auto snapshotTaken = std::find_if(sys.journalWrites.begin(), sys.journalWrites.end(), [&](const Journal& j) {
    return j.run && j.run->rollback && j.run->rollback->snapshot == sys.snapshot;
  });
  EXPECT_NE(snapshotTaken, sys.journalWrites.end());
  // The exchange stays named after its last entry, until the proof.
  const auto exchanged = std::find_if(sys.journalWrites.begin(), sys.journalWrites.end(), [](const Journal& j) {
    return j.run && j.run->step == "Starting MarloDB service" && j.run->exchange && j.run->rollback;
  });
  EXPECT_NE(exchanged, sys.journalWrites.end());
  EXPECT_EQ(callsFrom(sys, "watch qv6-marlodb qv6-webrest qv6-wrk-a.service"),
            (std::vector<std::string>{"watch qv6-marlodb qv6-webrest qv6-wrk-a.service",
                                      "journal update: Checking the services", "keep snapshot",
                                      "set the replaced tree aside", "journal update: Configuring uninstaller",
                                      "configure uninstaller", "keep previous", "write record",
                                      "sync", "journal ended: success"}));
  EXPECT_TRUE(called(sys, "watch qv6-marlodb qv6-webrest"));
  // The snapshot is taken once the database has stopped, before the copy.
  const auto stop = std::find(sys.calls.begin(), sys.calls.end(), "stop qv6-marlodb");
  const auto take = std::find(sys.calls.begin(), sys.calls.end(), "take snapshot");
  const auto copy = std::find(sys.calls.begin(), sys.calls.end(), "copy payload, keeping marlod.toml");
  EXPECT_LT(stop, take);
  EXPECT_LT(take, copy);
}

// A failure at any point from the snapshot on, or a service that does not
// stay up, brings 6.2.60 back: what ran is stopped, the files, the snapshot
// and the unit files put back, the database, Web/REST and the worker that
// ran before started and watched; exit 1 with the two lines; nothing
// recorded. Without --rollback-on-failure the same failure stops the run as
// it always did.
TEST(UpdateRollbackTest, AFailureAtEachPointBringsTheOldVersionBack) {
  struct Case {
    const char* name;
    const char* failing;      // a planted failure, or
    const char* unhealthy;    // a unit that stops in the health window
    bool filesPutBack;        // the exchange had happened
    bool snapshotRestored;    // the snapshot had been taken
    const char* reason;
    int plainStatus;          // the exit status of the same failure without the flag
  };
  const std::vector<Case> cases = {
      {"snapshot", "take snapshot", nullptr, false, false, "Error taking the snapshot: boom", 0},
      {"staging", "copy payload, keeping marlod.toml", nullptr, false, true, "Error copying files: boom", 1},
      // The copy step puts the entries back itself; the rollback has none.
      {"exchange", "exchange bin/marlod", nullptr, true, true, "Error copying files: boom", 1},
      {"database start", "start qv6-marlodb", nullptr, true, true, "Unable to start service qv6-marlodb: boom", 1},
      {"database maintenance", "run qv6-webrest [dbcmd --all]", nullptr, true, true,
       "Error running database maintenance tasks: boom", 1},
      {"Web/REST start", "start qv6-webrest", nullptr, true, true, "Unable to start service qv6-webrest: boom", 1},
      {"Web/REST dies", nullptr, "qv6-webrest", true, true,
       "The services did not stay up: qv6-webrest stopped 3 s after it started: it is failed", 0},
      {"worker start", "start qv6-wrk-a.service", nullptr, true, true, "Unable to start service qv6-wrk-a.service",
       0},
      {"worker dies", nullptr, "qv6-wrk-a.service", true, true, "the services did not stay up", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys = updatableHost();
    if (c.failing != nullptr) {
      sys.failures[c.failing] = Error("boom");
      sys.failOnce.insert(c.failing);
    }
    if (c.unhealthy != nullptr) sys.unhealthy = {c.unhealthy};
    testing::LogCapture log;
    const FlowOutcome out = updateOn(sys);
    EXPECT_EQ(out.status, 1);
    ASSERT_GE(out.console.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(out.console.end() - 3, out.console.end()),
              (std::vector<std::string>{":: Bringing version 6.2.60 back... DONE",
                                        std::string("!! The update to 6.2.61 failed: ") + c.reason,
                                        "!! Version 6.2.60 was restored and is running"}));
    EXPECT_EQ(called(sys, "undo exchange of 2 entries"), c.filesPutBack);
    EXPECT_TRUE(called(sys, "undo exchange of 0 entries") || c.filesPutBack) << "a staging left is removed";
    EXPECT_EQ(called(sys, "restore snapshot of 2 entries"), c.snapshotRestored);
    EXPECT_EQ(called(sys, "restore unit files"), c.snapshotRestored);
    // The old version runs again, watched like the new one.
    const std::vector<std::string> rollback = callsFrom(sys, "journal update: Rolling back the update");
    ASSERT_FALSE(rollback.empty());
    const auto dbStop = std::find(rollback.begin(), rollback.end(), "stop qv6-marlodb");
    const auto dbStart = std::find(rollback.begin(), rollback.end(), "start qv6-marlodb");
    EXPECT_LT(dbStop, dbStart);
    EXPECT_NE(std::find(rollback.begin(), rollback.end(), "start qv6-wrk-a.service"), rollback.end());
    EXPECT_NE(std::find(rollback.begin(), rollback.end(), "watch qv6-marlodb qv6-webrest qv6-wrk-a.service"),
              rollback.end());
    EXPECT_TRUE(sys.active.contains("qv6-webrest"));
    EXPECT_FALSE(called(sys, "write record"));
    EXPECT_FALSE(called(sys, "configure uninstaller"));
    ASSERT_TRUE(sys.journal && sys.journal->lastRun);
    EXPECT_FALSE(sys.journal->run.has_value());
    EXPECT_EQ(sys.journal->lastRun->result, "rolled-back");
    EXPECT_EQ(sys.journal->version, "6.2.60");
    EXPECT_NE(sys.journal->lastRun->step, "Rolling back the update");
    EXPECT_TRUE(log.has(logger::Level::Error, std::string("The update to 6.2.61 failed: ") + c.reason));
    ASSERT_TRUE(sys.history && !sys.history->runs.empty());
    EXPECT_EQ(sys.history->runs.back().result, "rolled-back");
    EXPECT_TRUE(sys.history->runs.back().rolledBack);

    if (c.failing == nullptr) continue;
    // Without the flag: the run stops at the failure, nothing is brought back.
    FakeSystem plain = updatableHost();
    plain.failures[c.failing] = Error("boom");
    EXPECT_EQ(updateOn(plain, false).status, c.plainStatus);
    EXPECT_FALSE(called(plain, "restore unit files"));
    EXPECT_FALSE(called(plain, "take snapshot"));
  }
}

// A snapshot that could not be taken or put back (a database folder that is
// a mount point) refuses the run before anything is stopped.
TEST(UpdateRollbackTest, ASnapshotThatCouldNotBePutBackRefusesTheRun) {
  FakeSystem sys = updatableHost();
  sys.failures["snapshot room"] =
      Error("/opt/Tellurix/ServerV6/data/db is a mount point: its snapshot could not be put back by a rename");
  const FlowOutcome out = updateOn(sys);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(std::vector<std::string>(out.console.end() - 2, out.console.end()),
            (std::vector<std::string>{
                ":: Setup cannot take the snapshot that --rollback-on-failure needs, setup cannot continue: "
                "/opt/Tellurix/ServerV6/data/db is a mount point: its snapshot could not be put back by a rename",
                "!! Nothing was stopped or changed; run setup without --rollback-on-failure, or fix what is named "
                "above"}));
  EXPECT_TRUE(sys.callsStartingWith("stop ").empty());
  EXPECT_TRUE(sys.journalWrites.empty());
}

// A rollback that cannot finish says so with what to do, and leaves the run
// in progress with its rollback marked, for the next run to finish.
TEST(UpdateRollbackTest, ARollbackThatCannotFinishStaysInTheJournal) {
  FakeSystem sys = updatableHost();
  sys.failures["start qv6-webrest"] = Error("boom");
  sys.failures["restore snapshot of 2 entries"] = Error("rename /opt/Tellurix/ServerV6/data/db: busy");
  const FlowOutcome out = updateOn(sys);
  EXPECT_EQ(out.status, 1);
  ASSERT_GE(out.console.size(), 4U);
  EXPECT_EQ(out.console[out.console.size() - 4], ":: Bringing version 6.2.60 back... ERROR");
  EXPECT_EQ(out.console[out.console.size() - 2],
            "!! Version 6.2.60 could not be restored: could not restore the database snapshot: rename "
            "/opt/Tellurix/ServerV6/data/db: busy");
  EXPECT_TRUE(out.console.back().starts_with("!! Fix what is named above, then run \"qv6-setup install\" again"));
  ASSERT_TRUE(sys.journal && sys.journal->run && sys.journal->run->rollback);
  EXPECT_TRUE(sys.journal->run->rollback->restoring);
  EXPECT_EQ(sys.journal->run->rollback->reason, "Unable to start service qv6-webrest: boom");
  EXPECT_TRUE(sys.journal->run->exchange.has_value());
  EXPECT_FALSE(called(sys, "start qv6-marlodb") && sys.calls.back() == "start qv6-marlodb");
}

// The next `install` after a run cut off before its proof (or in its own
// rollback) brings the old version back and ends there; one cut off after
// the proof is an ordinary interrupted update, continued.
TEST(UpdateRollbackTest, TheRecoveryBringsBackARunNotYetProven) {
  struct Case {
    const char* name;
    bool proven;
    bool restoring;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"cut off in its health window", false, false, "the run was cut off (at: Checking the services)"},
      {"cut off in its rollback", false, true, "Unable to start service qv6-webrest: boom"},
      {"cut off after its proof", true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys = updatableHost();
    sys.active = {"qv6-marlodb"};
    Journal journal{.version = "6.2.61"};
    journal.run = JournalRun{.kind = RunKind::Update, .step = "Checking the services",
                             .startedAt = "2026-12-16T13:50:00Z", .activeWorkers = {"qv6-wrk-a.service"}};
    if (!c.proven) {
      journal.run->exchange = JournalExchange{.entries = sys.staged, .at = "bin/marlod"};
      journal.run->rollback = JournalRollback{.from = "6.2.60", .to = "6.2.61", .snapshot = sys.snapshot,
                                              .restoring = c.restoring, .reason = c.restoring ? c.reason : ""};
    }
    sys.journal = journal;
    sys.history = RunHistory{.runs = {HistoryEntry{.runId = "r1", .kind = RunKind::Update, .toVersion = "6.2.61",
                                                   .startedAt = "2026-12-16T13:50:00Z"}}};
    const FlowOutcome out = runFlow(sys, {}, [](qv6::Run& run) { return installOrUpdate(run); });
    if (c.proven) {
      EXPECT_EQ(out.status, 0);
      EXPECT_FALSE(called(sys, "restore snapshot of 2 entries"));
      continue;
    }
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(called(sys, "undo exchange of 2 entries"));
    EXPECT_TRUE(called(sys, "restore snapshot of 2 entries"));
    EXPECT_TRUE(called(sys, "start qv6-wrk-a.service"));
    EXPECT_FALSE(called(sys, "copy payload, keeping marlod.toml")) << "the run ends with the rollback";
    EXPECT_EQ(out.console.back(), "!! Version 6.2.60 was restored and is running");
    EXPECT_EQ(out.console[out.console.size() - 2], std::string("!! The update to 6.2.61 failed: ") + c.reason);
    ASSERT_TRUE(sys.journal && sys.journal->lastRun);
    EXPECT_FALSE(sys.journal->run.has_value());
    EXPECT_EQ(sys.journal->lastRun->result, "rolled-back");
    ASSERT_EQ(sys.history->runs.size(), 1U);
    EXPECT_EQ(sys.history->runs.back().result, "rolled-back");
    EXPECT_TRUE(sys.history->runs.back().rolledBack);
  }
}

// The operator's rollback refuses, changing nothing, what it cannot do; an
// earlier rollback cut off is finished; otherwise the kept entries and the
// snapshot (the database only with --database) are put back and the record
// names the kept version.
TEST(VersionRollbackTest, RefusesWhatItCannotDoAndOtherwiseBringsTheKeptVersionBack) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> host;
    bool database;
    const char* refusal;  // the "::" line, or null when it rolls back
  };
  const std::vector<Case> cases = {
      {"not installed", [](FakeSystem& sys) { sys.record.reset(); }, false,
       ":: Quorvane is not installed, setup cannot roll back"},
      {"nothing kept", [](FakeSystem& sys) { sys.record->previous.reset(); }, false,
       ":: No previous version is kept, setup cannot roll back"},
      {"no snapshot kept", [](FakeSystem& sys) { sys.kept.snapshot.clear(), sys.kept.snapshotKept = false; }, true,
       ":: No database snapshot is kept with version 6.2.60, setup cannot roll the database back"},
      {"an update never ended",
       [](FakeSystem& sys) {
         sys.journal = Journal{.version = "6.2.61",
                               .run = JournalRun{.kind = RunKind::Update, .step = "Starting MarloDB service",
                                                 .startedAt = "t"}};
       },
       false, ":: Found an interrupted update (at: Starting MarloDB service), setup cannot roll back"},
      {"files only", [](FakeSystem&) {}, false, nullptr},
      {"with the database", [](FakeSystem&) {}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys = updatableHost();
    sys.record = InstallRecord{
        .version = "6.2.61",
        .files = {{.path = "bin/marlod", .size = 2}, {.path = "bin/extra", .size = 1}},
        .previous = KeptPrevious{.version = "6.2.60", .keptAt = "k", .files = {{.path = "bin/marlod", .size = 1}}}};
    c.host(sys);
    const FlowOutcome out = runFlow(sys, RunSettings{.silentRollback = true, .rollbackDatabase = c.database},
                                    [](qv6::Run& run) { return rollBackToPrevious(run); });
    if (c.refusal != nullptr) {
      EXPECT_EQ(out.status, 1);
      EXPECT_NE(std::find(out.console.begin(), out.console.end(), c.refusal), out.console.end())
          << ::testing::PrintToString(out.console);
      EXPECT_TRUE(sys.callsStartingWith("stop ").empty());
      EXPECT_TRUE(sys.callsStartingWith("journal ").empty());
      continue;
    }
    EXPECT_EQ(out.status, 0) << ::testing::PrintToString(out.console);
    EXPECT_EQ(out.console.back(), "Version 6.2.60 was restored and is running");
    const auto stageKept = std::find(sys.calls.begin(), sys.calls.end(), "stage kept version");
    const auto dbStop = std::find(sys.calls.begin(), sys.calls.end(), "stop qv6-marlodb");
    EXPECT_LT(dbStop, stageKept);
    EXPECT_TRUE(called(sys, "undo exchange of 2 entries"));
    EXPECT_TRUE(called(sys, c.database ? "restore snapshot of 2 entries" : "restore snapshot of 1 entries"));
    ASSERT_TRUE(sys.record.has_value());
    EXPECT_EQ(sys.record->version, "6.2.60");
    EXPECT_FALSE(sys.record->previous.has_value());
    EXPECT_EQ(sys.record->files, (std::vector<RecordedFile>{{.path = "bin/extra", .size = 1},
                                                             {.path = "bin/marlod", .size = 1}}));
    ASSERT_TRUE(sys.journal && sys.journal->lastRun);
    EXPECT_EQ(sys.journal->lastRun->kind, RunKind::VersionRollback);
    EXPECT_EQ(sys.journal->lastRun->result, "success");
  }
}

}  // namespace
}  // namespace qv6
