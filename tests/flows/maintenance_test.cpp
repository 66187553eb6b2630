// The maintenance sequence against a recording host: which workers are
// stopped and started again, what a failed step shows and leaves, and a
// signal held until the step in progress has ended.
#include "flows/maintenance.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "flows/fake_system.h"
#include "flows/flow_run.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"

namespace qv6 {
namespace {

using testing::FakeSystem;
using testing::FlowOutcome;
using testing::LogCapture;
using testing::runFlow;

const std::string kWebRestUnitFile = "/etc/systemd/system/qv6-webrest.service";
const std::string kDatabaseUnitFile = "/etc/systemd/system/qv6-marlodb.service";

// The calls of the fake's exchange of its two staged entries, after the
// staging.
std::vector<std::string> exchangeCalls(const std::string& kind) {
  const std::string step = "journal " + kind + ": Copying new files and directories";
  return {step + " (exchange planned)", step + " (exchanging data/roots)", "exchange data/roots",
          step + " (exchanging bin/marlod)", "exchange bin/marlod", step, "set the replaced tree aside"};
}

// Runs a maintenance on a host with both unit files, but for `missing`.
FlowOutcome maintain(FakeSystem& sys, bool repair = false, const std::vector<std::string>& recorded = {},
                     const std::set<std::string>& missing = {}) {
  for (const std::string& unit : {kWebRestUnitFile, kDatabaseUnitFile}) {
    if (!missing.contains(unit)) sys.files.insert(unit);
  }
  const testing::FakePayloadTree payload;
  return runFlow(sys, {}, [&](Run& run) { return update(run, payload, repair, recorded); });
}

// The workers active when the maintenance begins, and those an interrupted
// one recorded whose unit file is still there, are stopped first and
// started again last, each once, in the order of their names.
TEST(MaintenanceTest, TheWorkersThatRanAreStartedAgain) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::set<std::string> active;
    std::vector<std::string> recorded;
    std::vector<std::string> stopped;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, {}, {}},
      {"the active ones", {"qv6-wrk-b.service", "qv6-wrk-a.service", "qv6-wrk-c.service"},
       {"qv6-wrk-b.service", "qv6-wrk-a.service"}, {},
       {"stop qv6-wrk-a.service", "stop qv6-wrk-b.service"},
       {"start qv6-wrk-a.service", "start qv6-wrk-b.service"}},
      {"with the recorded ones that exist", {"qv6-wrk-a.service", "qv6-wrk-c.service"}, {"qv6-wrk-c.service"},
       {"qv6-wrk-c.service", "qv6-wrk-a.service", "qv6-wrk-gone.service"},
       {"stop qv6-wrk-a.service", "stop qv6-wrk-c.service"},
       {"start qv6-wrk-a.service", "start qv6-wrk-c.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.workers = c.files;
    sys.active = c.active;
    sys.active.insert({"qv6-webrest", "qv6-marlodb"});
    const FlowOutcome out = maintain(sys, false, c.recorded);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(sys.callsStartingWith("stop qv6-wrk"), c.stopped);
    EXPECT_EQ(sys.callsStartingWith("start qv6-wrk"), c.started);
    ASSERT_FALSE(sys.journalWrites.empty());
    std::vector<std::string> workers;
    for (const auto& call : c.started) workers.push_back(call.substr(6));
    EXPECT_EQ(sys.journalWrites.front().run->activeWorkers, workers);
    EXPECT_EQ(out.console.back(), "Maintenance completed successfully.");
  }
}

// The whole order: workers, Web/REST, database, files (an update keeps
// marlod.toml, a repair replaces it), database, its maintenance, Web/REST,
// workers, each recorded first (a repair writes the Web/REST unit again
// after the copy); then the setup program, the record and the end.
TEST(MaintenanceTest, StepsRunInOrderEachRecordedFirst) {
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "update");
    FakeSystem sys;
    sys.workers = {"qv6-wrk-a.service"};
    sys.active = {"qv6-wrk-a.service"};
    const FlowOutcome out = maintain(sys, repair);
    EXPECT_EQ(out.status, 0);
    const std::string kind = repair ? "repair" : "update";
    ASSERT_GE(sys.calls.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(sys.calls.begin(), sys.calls.begin() + 8), (std::vector<std::string>{
                             "journal " + kind + ": Stopping all running \"worker\" system services",
                             "stop qv6-wrk-a.service",
                             "journal " + kind + ": Stopping Web/REST service",
                             "stop qv6-webrest",
                             "journal " + kind + ": Stopping MarloDB service",
                             "stop qv6-marlodb",
                             "journal " + kind + ": Copying new files and directories",
                             repair ? "copy payload" : "copy payload, keeping marlod.toml",
                         }));
    const std::vector<std::string> repairOnly = {"journal repair: Installing Web/REST service", "install webrest"};
    const std::vector<std::string> exchange = exchangeCalls(kind);
    std::vector<std::string> rest = {
                             "journal " + kind + ": Starting MarloDB service",
                             "start qv6-marlodb",
                             "journal " + kind + ": Running database maintenance tasks",
                             "run qv6-webrest [dbcmd --all]",
                             "journal " + kind + ": Starting Web/REST service",
                             "start qv6-webrest",
                             "journal " + kind + ": Starting all running \"worker\" system services",
                             "start qv6-wrk-a.service",
                             "journal " + kind + ": Configuring uninstaller",
                             "configure uninstaller",
                             "keep previous",
                             "write record",
                             "sync",
                             "journal ended: success",
    };
    if (repair) rest.insert(rest.begin(), repairOnly.begin(), repairOnly.end());
    rest.insert(rest.begin(), exchange.begin(), exchange.end());
    EXPECT_EQ(std::vector<std::string>(sys.calls.begin() + 8, sys.calls.end()), rest);
  }
}

// A unit whose file is gone: an update stops at it and names the repair; a
// repair counts it as stopped and sets the service up again (the database
// registers its unit again with the command line of a new installation).
TEST(MaintenanceTest, ARepairSetsUpAServiceWhoseUnitFileIsGone) {
  struct Case {
    const char* name;
    bool repair;
    std::string missing;
    int status;
    std::vector<std::string> calls;        // after the copy
    std::vector<std::string> consoleTail;  // the last console lines
  };
  const std::string hint =
      "!! /etc/systemd/system/qv6-webrest.service is missing: run \"qv6-setup install --repair\" to set the "
      "service up again";
  const std::vector<Case> cases = {
      {"an update, the Web/REST unit gone", false, kWebRestUnitFile, 1, {},
       {":: Stopping the \"Web/REST\" system service... ERROR", "!! Unable to stop service qv6-webrest",
        "!! Reason: exit status 5", "!! Please stop it manually and try again", hint}},
      {"a repair, the Web/REST unit gone", true, kWebRestUnitFile, 0,
       {"journal repair: Installing Web/REST service", "install webrest",
        "journal repair: Starting MarloDB service", "start qv6-marlodb"},
       {"Maintenance completed successfully."}},
      {"a repair, the database unit gone", true, kDatabaseUnitFile, 0,
       {"journal repair: Installing MarloDB service",
        "run marlod [svc install -s qv6-marlodb -c /opt/Tellurix/ServerV6/data/marlod.toml -a tellurix -p ******** "
        "-i]",
        "journal repair: Installing Web/REST service", "install webrest", "journal repair: Starting MarloDB service",
        "start qv6-marlodb"},
       {"Maintenance completed successfully."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    const std::string unit = c.missing == kWebRestUnitFile ? "qv6-webrest" : "qv6-marlodb";
    sys.failures["stop " + unit] = Error("exit status 5");  // systemd does not know the unit
    const FlowOutcome out = maintain(sys, c.repair, {}, {c.missing});
    EXPECT_EQ(out.status, c.status);
    ASSERT_GE(out.console.size(), c.consoleTail.size());
    EXPECT_EQ(std::vector<std::string>(out.console.end() - static_cast<long>(c.consoleTail.size()), out.console.end()),
              c.consoleTail);
    auto copy = std::find(sys.calls.begin(), sys.calls.end(), "set the replaced tree aside");
    if (copy != sys.calls.end()) ++copy;
    const std::vector<std::string> fromCopy(copy, std::min(sys.calls.end(), copy + static_cast<long>(c.calls.size())));
    EXPECT_EQ(fromCopy, c.calls);
  }
}

// A failed step up to the start of Web/REST: its lines, exit status 1, no
// later step, and the journal records the failure.
TEST(MaintenanceTest, AFailedStepStopsTheRun) {
  struct Case {
    const char* failing;
    std::vector<std::string> lines;  // the console from the failing step on
    const char* errorLine;
  };
  const std::vector<Case> cases = {
      {"list active workers",
       {":: Stopping all running \"worker\" system services... ", "ERROR",
        "!! Unable to get the list of active \"worker\" services", "!! Reason: boom",
        "!! Please stop them manually and try again"},
       "Unable to get the list of active \"worker\" services: boom"},
      {"stop qv6-wrk-a.service",
       {":: Stopping service qv6-wrk-a.service ERROR", "!! Unable to stop service qv6-wrk-a.service",
        "!! Reason: boom", "!! Please stop it manually and try again"},
       "Unable to stop service qv6-wrk-a.service: boom"},
      {"stop qv6-webrest",
       {":: Stopping the \"Web/REST\" system service... ERROR", "!! Unable to stop service qv6-webrest",
        "!! Reason: boom", "!! Please stop it manually and try again"},
       "Unable to stop service qv6-webrest: boom"},
      {"copy payload, keeping marlod.toml",
       {":: Copying new files and directories from the installation package to the installation folders... ", "ERROR",
        "!! Error copying files: boom"},
       "Error copying files: boom"},
      {"run qv6-webrest [dbcmd --all]",
       {":: Running database maintenance tasks... ERROR", "!! Error running database maintenance tasks: boom",
        "!! Please run them manually and try again"},
       "Error running database maintenance tasks: boom"},
      {"start qv6-webrest",
       {":: Starting the \"Web/REST\" system service... ERROR", "!! Unable to start service qv6-webrest",
        "!! Reason: boom", "!! Please start it manually and try again"},
       "Unable to start service qv6-webrest: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeSystem sys;
    sys.workers = {"qv6-wrk-a.service"};
    sys.active = {"qv6-wrk-a.service"};
    sys.failures[c.failing] = Error("boom");
    LogCapture log;
    const FlowOutcome out = maintain(sys);
    EXPECT_EQ(out.status, 1);
    ASSERT_GE(out.console.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(out.console.end() - static_cast<long>(c.lines.size()), out.console.end()),
              c.lines);
    EXPECT_TRUE(log.has(logger::Level::Error, c.errorLine));
    EXPECT_EQ(sys.callsStartingWith("start qv6-wrk"), std::vector<std::string>{});
    EXPECT_EQ(sys.callsStartingWith("write record"), std::vector<std::string>{});
    // A run that had begun ends as a failure; one that failed before its
    // start was recorded leaves the journal alone.
    if (!sys.journalWrites.empty()) {
      EXPECT_EQ(sys.calls.back(), "journal ended: failure");
    }
  }
}

// The installed tree is replaced whole or not at all: a failed exchange,
// or a journal that cannot name the exchange, puts every entry back (the
// journal then names none) and fails the copy step with its lines; a failed
// staging has nothing to put back.
TEST(MaintenanceTest, TheInstalledTreeIsExchangedWholeOrPutBack) {
  struct Case {
    const char* failing;
    std::vector<std::string> exchanges;  // the exchange calls made
    bool putBack;
  };
  const std::string planned = "journal update: Copying new files and directories (exchange planned)";
  const Case cases[] = {
      {"copy payload, keeping marlod.toml", {}, false},
      {planned.c_str(), {}, true},
      {"exchange data/roots", {"exchange data/roots"}, true},
      {"exchange bin/marlod", {"exchange data/roots", "exchange bin/marlod"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeSystem sys;
    sys.failures[c.failing] = Error("boom");
    LogCapture log;
    const FlowOutcome out = maintain(sys);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(sys.callsStartingWith("exchange "), c.exchanges);
    EXPECT_EQ(sys.callsStartingWith("undo exchange"),
              c.putBack ? std::vector<std::string>{"undo exchange of 2 entries"} : std::vector<std::string>{});
    EXPECT_EQ(sys.callsStartingWith("set the replaced tree aside"), std::vector<std::string>{});
    EXPECT_EQ(sys.callsStartingWith("start "), std::vector<std::string>{}) << "nothing after the copy step";
    EXPECT_EQ(std::vector<std::string>(out.console.end() - 2, out.console.end()),
              (std::vector<std::string>{"ERROR", "!! Error copying files: boom"}));
    ASSERT_TRUE(sys.journal);
    EXPECT_FALSE(sys.journal->run);
    EXPECT_EQ(sys.journal->lastRun->result, "failure");
    if (c.putBack && !c.exchanges.empty()) {
      // The last record before the end names no exchange: nothing to undo.
      const Journal& last = sys.journalWrites[sys.journalWrites.size() - 2];
      ASSERT_TRUE(last.run);
      EXPECT_FALSE(last.run->exchange);
    }
  }
  // Put back fails too: both reasons, and the journal keeps the run in
  // progress with its exchange, for the next run to finish undoing.
  FakeSystem sys;
  sys.failures["exchange bin/marlod"] = Error("boom");
  sys.failures["undo exchange of 2 entries"] = Error("rename x: input/output error");
  const FlowOutcome out = maintain(sys);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.console.back(),
            "!! Error copying files: boom; the installed files could not all be put back: rename x: input/output "
            "error");
  ASSERT_TRUE(sys.journal && sys.journal->run && sys.journal->run->exchange);
  EXPECT_EQ(sys.journal->run->exchange->at, "bin/marlod");
}

// Before anything is stopped, the root's file system must hold the new
// files (each in whole 4 KiB blocks, a block per folder): short of bytes or
// of entries, the run is refused with the figures, nothing stopped and no
// run recorded. An update does not stage the marlod.toml it keeps; a repair
// does. Free space that cannot be read does not stop the run.
TEST(MaintenanceTest, NoRoomForTheNewFilesRefusesBeforeAnythingStops) {
  const PayloadManifest manifest{
      .version = "6.2.60",
      .folders = {"roots", "roots/admin"},
      .files = {{.path = "marlod", .size = 10000, .mode = 0644, .sha256 = std::string(64, 'a')},
                {.path = "marlod.toml", .size = 400000, .mode = 0644, .sha256 = std::string(64, 'b')},
                {.path = "roots/admin/index.html", .size = 1, .mode = 0644, .sha256 = std::string(64, 'c')}}};
  // Needed: 5 folders (the staging folder, bin and data with the two),
  // marlod 12288, index.html 4096, marlod.toml 401408.
  const std::uint64_t update = 5 * 4096 + 12288 + 4096;
  const std::uint64_t repair = update + 401408;
  struct Case {
    const char* name;
    bool repair;
    FreeSpace space;
    Error spaceError;
    bool refused;
  };
  const Case cases[] = {
      {"an update with just enough", false, {.bytes = update, .inodes = 7}, {}, false},
      {"an update one byte short", false, {.bytes = update - 1, .inodes = 7}, {}, true},
      {"an update one entry short", false, {.bytes = update, .inodes = 6}, {}, true},
      {"a repair stages marlod.toml", true, {.bytes = update, .inodes = 8}, {}, true},
      {"a repair with room", true, {.bytes = repair, .inodes = 8}, {}, false},
      {"free space unknown", false, {}, Error("statvfs /opt/Tellurix/ServerV6: boom"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.files.insert("/opt/Tellurix/ServerV6/data/marlod.toml");
    sys.manifest = manifest;
    sys.space = c.space;
    if (c.spaceError) sys.failures["free space"] = c.spaceError;
    LogCapture log;
    const FlowOutcome out = maintain(sys, c.repair);
    if (!c.refused) {
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(out.console.back(), "Maintenance completed successfully.");
      continue;
    }
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(sys.callsStartingWith("stop "), std::vector<std::string>{});
    EXPECT_TRUE(sys.journalWrites.empty());
    ASSERT_EQ(out.console.size(), 2u) << ::testing::PrintToString(out.console);
    EXPECT_TRUE(out.console[0].starts_with(
        ":: Not enough free space in /opt/Tellurix/ServerV6 for the new files, setup cannot continue: they need "))
        << out.console[0];
    EXPECT_EQ(out.console[1],
              "!! Nothing was stopped or changed; make room on that file system, then run setup again");
    EXPECT_TRUE(log.has(logger::Level::Error,
                        fmt::format("{} ({} bytes needed, {} free)", out.console[0].substr(3),
                                    c.repair ? repair : update, c.space.bytes)));
  }
}

// A worker that does not start again is counted and reported; the run
// completes with errors and exit status 0.
TEST(MaintenanceTest, AWorkerThatDoesNotStartIsReportedAtTheEnd) {
  FakeSystem sys;
  sys.workers = {"qv6-wrk-a.service", "qv6-wrk-b.service"};
  sys.active = sys.workers;
  sys.failures["start qv6-wrk-a.service"] = Error("timeout waiting for service to start");
  const FlowOutcome out = maintain(sys);
  EXPECT_EQ(out.status, 0);
  const std::vector<std::string> tail = {":: Starting service `qv6-wrk-a.service`... ERROR",
                                         ":: Starting service `qv6-wrk-b.service`... DONE",
                                         "!! Unable to start 1 worker service(s)", "!! Please start them manually",
                                         "Maintenance completed with errors."};
  ASSERT_GE(out.console.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(out.console.end() - static_cast<long>(tail.size()), out.console.end()), tail);
  ASSERT_TRUE(sys.journal && sys.journal->lastRun);
  EXPECT_EQ(sys.journal->lastRun->result, "completed-with-errors");
}

// A signal during a step is held: the step ends, then the run stops with one
// line naming it, and no later step runs.
TEST(MaintenanceTest, ASignalStopsTheRunAfterTheStepInProgress) {
  FakeSystem sys;
  sys.signalDuring = "stop qv6-webrest";
  LogCapture log;
  const FlowOutcome out = maintain(sys);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(std::vector<std::string>(out.console.end() - 2, out.console.end()),
            (std::vector<std::string>{":: Stopping the \"Web/REST\" system service... DONE",
                                      ":: Interrupted by SIGTERM after: Stopping Web/REST service, setup stops"}));
  EXPECT_TRUE(log.has(logger::Level::Error, "Interrupted by SIGTERM after: Stopping Web/REST service, setup stops"));
  EXPECT_EQ(sys.callsStartingWith("stop qv6-marlodb"), std::vector<std::string>{});
  EXPECT_EQ(sys.calls.back(), "journal ended: failure");
}

// Stopped workers are remembered in the journal from their stop until they
// run again: a failed step, a signal or a worker that does not start keeps
// them; the next maintenance starts them and says so.
TEST(MaintenanceTest, StoppedWorkersStayRememberedUntilTheyRunAgain) {
  struct Case {
    const char* name;
    std::map<std::string, Error> failures;
    std::string signalDuring;
    int status;
    std::vector<std::string> remembered;  // after the first run
  };
  const Case cases[] = {
      {"a failed step", {{"stop qv6-marlodb", Error("exit status 1")}}, "", 1,
       {"qv6-wrk-a.service", "qv6-wrk-b.service"}},
      {"a signal", {}, "stop qv6-webrest", 1, {"qv6-wrk-a.service", "qv6-wrk-b.service"}},
      {"a worker that does not start", {{"start qv6-wrk-b.service", Error("exit status 1")}}, "", 0,
       {"qv6-wrk-b.service"}},
      {"success", {}, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.workers = {"qv6-wrk-a.service", "qv6-wrk-b.service"};
    sys.active = sys.workers;
    sys.active.insert({"qv6-webrest", "qv6-marlodb"});
    sys.failures = c.failures;
    sys.signalDuring = c.signalDuring;
    EXPECT_EQ(maintain(sys).status, c.status);
    ASSERT_TRUE(sys.journal);
    EXPECT_FALSE(sys.journal->run);
    EXPECT_EQ(sys.journal->stoppedWorkers, c.remembered);

    // The next run, with the remembered workers still stopped.
    FakeSystem next;
    next.workers = sys.workers;
    next.active = {"qv6-webrest", "qv6-marlodb"};
    next.journal = sys.journal;
    RunSettings settings;
    RunJournal journal(next);
    ASSERT_FALSE(journal.load());
    qv6::Run run{next, settings, journal};
    testing::FakePayloadTree payload;
    testing::ConsoleCapture console;
    LogCapture log;
    EXPECT_EQ(update(run, payload, false, {}), 0);
    std::vector<std::string> started;
    for (const std::string& worker : c.remembered) started.push_back("start " + worker);
    EXPECT_EQ(next.callsStartingWith("start qv6-wrk"), started);
    if (!c.remembered.empty()) {
      const std::string list = fmt::format("{}", fmt::join(c.remembered, " "));
      const auto lines = console.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          ":: Workers stopped by an earlier run are started again at the end: " + list),
                lines.end());
      EXPECT_TRUE(log.has(logger::Level::Info,
                          "Workers stopped by an earlier run, started again at the end: [" + list + "]"));
    }
    EXPECT_EQ(next.journal->stoppedWorkers, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qv6
