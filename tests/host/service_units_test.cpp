/*
 * Exercises the general service operations: enable, stop, start with its waiting, the active
 * check, stop and remove, and the worker listings. They run a systemctl double that records its
 * calls and can be told to fail, hang or report a unit as inactive. Each case works on its own
 * ServiceFixture, whose options lead the operation to the double and its unit folder. The tests
 * compare the error, the exact command sequence and the log, mostly without the command runner's
 * own trace lines.
 */
#include "host/service_units.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/systemctl_double.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Each;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::SystemctlDouble;
namespace fs = std::filesystem;

// The double must come before the options, which take its program path and unit folder when they
// are initialised. Tests adjust single options, such as startTimeout or settle, before they call
// an operation.
struct ServiceFixture {
  SystemctlDouble systemctl;
  LogCapture log;
  ServiceOptions options{systemctl.program(), systemctl.unitDir(), 10s, 50ms, CommandOptions{30s, 200ms}, 0ms};
};

TEST(ServiceUnitsTest, SimpleOperationsRunOneCommandAndLogTheirOutcome) {
  // One row for one operation: setup prepares the double, op runs the operation, and the remaining
  // fields hold what must be seen afterwards. An empty error means success.
  struct Case {
    std::string name;
    std::function<void(const SystemctlDouble&)> setup;
    std::function<Error(const ServiceOptions&)> op;
    std::vector<std::string> calls;
    std::string error;
    std::vector<std::string> log;  // without the runner's Trace lines
  };
  // Binds the service name, so the table can treat different operations as functions of the
  // options alone.
  const auto enable = [](const ServiceOptions& o) { return sysEnableService("qv6-marlodb", o); };
  const auto stop = [](const ServiceOptions& o) { return sysStopService("qv6-webrest", o); };
  // A failure changes the log in one place: an error line stands where the outcome would be, and
  // the closing trace line still follows. The last row prepares nothing, so the double does not
  // know the unit and stop exits with 5.
  const std::vector<Case> cases = {
      {"enable", [](auto& d) { d.addUnitFile("qv6-marlodb.service"); }, enable, {"enable qv6-marlodb"}, "",
       {"trace +sysEnableService", "debug Enabling service qv6-marlodb", "trace -sysEnableService"}},
      {"enable fails", [](auto& d) { d.inject("enable@qv6-marlodb.service.exit", "1"); }, enable,
       {"enable qv6-marlodb"}, "exit status 1",
       {"trace +sysEnableService", "debug Enabling service qv6-marlodb",
        "error Error enabling service qv6-marlodb: exit status 1", "trace -sysEnableService"}},
      {"stop", [](auto& d) { d.markStarted("qv6-webrest.service"); }, stop, {"stop qv6-webrest"}, "",
       {"trace +sysStopService", "debug Stopping service qv6-webrest", "debug Service qv6-webrest stopped",
        "trace -sysStopService"}},
      {"stop of an unknown unit", [](auto&) {}, stop, {"stop qv6-webrest"}, "exit status 5",
       {"trace +sysStopService", "debug Stopping service qv6-webrest",
        "error Error stopping service qv6-webrest: exit status 5", "trace -sysStopService"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row starts with an empty call record and log, which the exact
    // comparisons below rely on.
    ServiceFixture f;
    c.setup(f.systemctl);
    Error err = c.op(f.options);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(f.systemctl.calls(), c.calls);
    EXPECT_EQ(f.log.withoutRunner(), c.log);
  }
}

TEST(ServiceUnitsTest, RunnerLinesSitInsideTheOperationLines) {
  ServiceFixture f;
  f.systemctl.addUnitFile("qv6-marlodb.service");
  ASSERT_FALSE(sysEnableService("qv6-marlodb", f.options));
  // Uses the complete log, in contrast to most tests here, to show that the runner's pair of trace
  // lines is nested between the operation's debug line and its closing line.
  EXPECT_THAT(f.log.lines(), ElementsAre("trace +sysEnableService", "debug Enabling service qv6-marlodb",
                                         "trace +executeCommand(" + SystemctlDouble::program() + ", [enable qv6-marlodb])",
                                         "trace -executeCommand(" + SystemctlDouble::program() + ", [enable qv6-marlodb])",
                                         "trace -sysEnableService"));
}

// systemctl runs by its path: PATH neither finds it nor can put another
// program in its place, and a missing one fails with the path's error.
TEST(ServiceUnitsTest, SystemctlRunsByItsPathWhateverPathHolds) {
  ServiceFixture f;
  f.systemctl.addUnitFile("qv6-webrest.service");
  // PATH now names a folder without systemctl, so the stop can succeed only through the configured
  // path. The variable gets its former value back when the object goes out of scope.
  ScopedEnv path("PATH", "/qv6-nowhere");
  EXPECT_FALSE(sysStopService("qv6-webrest", f.options));
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("stop qv6-webrest"));
  // An unusable path must surface as an error that names it, not fall back to a systemctl found
  // elsewhere.
  f.options.systemctl = "/qv6-nowhere/systemctl";
  EXPECT_THAT(sysStopService("qv6-webrest", f.options).text(), HasSubstr("/qv6-nowhere"));
}

TEST(ServiceUnitsTest, StartWaitsUntilTheUnitReportsActive) {
  ServiceFixture f;
  f.systemctl.addUnitFile("qv6-webrest.service");
  // Three inactive answers and then an active one make four is-active calls after the start.
  f.systemctl.inject("is-active@qv6-webrest.service.inactive-checks", "3");
  EXPECT_FALSE(sysStartService("qv6-webrest", f.options));
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("start qv6-webrest", "is-active qv6-webrest", "is-active qv6-webrest",
                                               "is-active qv6-webrest", "is-active qv6-webrest"));
  EXPECT_THAT(f.log.withoutRunner(),
              ElementsAre("trace +sysStartService", "debug Starting service qv6-webrest",
                          "debug Waiting for service qv6-webrest to start", "trace +sysWaitForService",
                          "trace -sysWaitForService", "trace -sysStartService"));
}

// Active for a moment is not started: the unit must stay active, with the
// same main process and no restart, for the settle period.
TEST(ServiceUnitsTest, StartWaitsForTheUnitToStayUp) {
  // A null crashAfter leaves the unit running. With "1" it still looks healthy at the first show
  // call and has fallen back by the next one.
  const struct {
    const char* name;
    const char* crashAfter;  // show calls before the unit falls back; nullptr: it stays up
    std::string error;
  } cases[] = {
      {"stays up", nullptr, ""},
      {"restarts while settling", "1", " s after it started: it is activating, restarted 1 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    // The settle period brings in the show calls; with the fixture's own setting the other start
    // tests see none.
    f.options.settle = 300ms;
    f.systemctl.addUnitFile("qv6-webrest.service");
    if (c.crashAfter != nullptr) f.systemctl.inject("show@qv6-webrest.service.crash-after", c.crashAfter);
    // The seconds depend on the machine's speed; the rest does not.
    const std::string error = sysStartService("qv6-webrest", f.options).text();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // The full text reads "qv6-webrest stopped", a number of seconds, then the case's ending.
      // Comparing the two ends leaves the number free.
      EXPECT_TRUE(error.starts_with("qv6-webrest stopped ") && error.ends_with(c.error)) << error;
    }
    const auto calls = f.systemctl.calls();
    // The first two calls are the start and one is-active check. At least two more must follow,
    // because a restart can only be noticed by looking again.
    ASSERT_GE(calls.size(), 4U);
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
                Each("show --property=ActiveState,MainPID,NRestarts qv6-webrest"));
    // Unlike the timeout in the next test, this failure is logged by the start operation itself,
    // with the same text that it returns.
    if (!c.error.empty()) {
      EXPECT_THAT(f.log.withoutRunner(), ::testing::Contains("error Error starting service qv6-webrest: " + error));
    }
  }
}

TEST(ServiceUnitsTest, StartTimesOutWhenTheUnitNeverBecomesActive) {
  ServiceFixture f;
  // Keeps the wait short, since the unit is about to be told never to become active.
  f.options.startTimeout = 300ms;
  f.systemctl.addUnitFile("qv6-webrest.service");
  f.systemctl.inject("is-active@qv6-webrest.service.never");
  EXPECT_EQ(sysStartService("qv6-webrest", f.options).text(), "timeout waiting for service to start");
  const auto calls = f.systemctl.calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls.front(), "start qv6-webrest");
  // How many checks fit into the limit depends on the machine, so the test asks only that each
  // call after the start is a check.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()), Each("is-active qv6-webrest"));
  // The timeout is logged once, inside the wait. The start operation passes the error on without a
  // line of its own.
  EXPECT_THAT(f.log.withoutRunner(),
              ElementsAre("trace +sysStartService", "debug Starting service qv6-webrest",
                          "debug Waiting for service qv6-webrest to start", "trace +sysWaitForService",
                          "error Timeout waiting for service qv6-webrest to start", "trace -sysWaitForService",
                          "trace -sysStartService"));
}

TEST(ServiceUnitsTest, FailedStartIsNotWaitedFor) {
  ServiceFixture f;  // no unit file: systemctl start exits 5
  EXPECT_EQ(sysStartService("qv6-webrest", f.options).text(), "exit status 5");
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("start qv6-webrest"));
  EXPECT_THAT(f.log.withoutRunner(), ElementsAre("trace +sysStartService", "debug Starting service qv6-webrest",
                                                 "error Error starting service qv6-webrest: exit status 5",
                                                 "trace -sysStartService"));
}

TEST(ServiceUnitsTest, IsActiveTellsStatusFromFailureToRun) {
  // The operation returns a plain bool, so a unit that is not active and a check that could not
  // finish both give false. The log line is what tells them apart.
  struct Case {
    std::string name;
    std::function<void(const SystemctlDouble&)> setup;
    bool active;
    std::string line;
    // Only the hanging check is meant to meet the deadline; the others get
    // room for a slow, loaded machine.
    std::chrono::milliseconds deadline = 60s;
  };
  // A nonzero exit is an ordinary answer and is logged at debug level. The hanging check is killed
  // at its 300 ms deadline, gives no exit status, and is therefore logged as an error.
  const std::vector<Case> cases = {
      {"started", [](auto& d) { d.markStarted("qv6-webrest.service"); }, true, "debug Service qv6-webrest is active"},
      {"not started", [](auto&) {}, false, "debug Service qv6-webrest is not active"},
      {"any other status", [](auto& d) { d.inject("is-active.exit", "1"); }, false,
       "debug Service qv6-webrest is not active"},
      {"check killed", [](auto& d) { d.inject("is-active.hang"); }, false,
       "error Error checking if service qv6-webrest is active: signal: killed", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    f.options.command.deadline = c.deadline;
    c.setup(f.systemctl);
    EXPECT_EQ(sysIsServiceActive("qv6-webrest", f.options), c.active);
    EXPECT_THAT(f.log.withoutRunner(), ElementsAre("trace +sysIsServiceActive",
                                                   "debug Checking if service qv6-webrest is active", c.line,
                                                   "trace -sysIsServiceActive"));
  }
}

TEST(ServiceUnitsTest, StopAndRemoveActsOnTheSuffixedUnit) {
  // The suffix is added only where it is missing: both names lead to the same commands, the same
  // removed file and the same log.
  for (const std::string name : {"qv6-webrest", "qv6-webrest.service"}) {
    SCOPED_TRACE(name);
    ServiceFixture f;
    f.systemctl.addUnitFile("qv6-webrest.service");
    EXPECT_FALSE(sysStopAndRemoveSvc(name, f.options));
    // Removing the file is not a systemctl call. It has to come after disable, which still needs
    // the unit, and no reload is issued afterwards.
    EXPECT_THAT(f.systemctl.calls(), ElementsAre("stop qv6-webrest.service", "disable qv6-webrest.service"));
    EXPECT_FALSE(fs::exists(f.systemctl.unitDir() + "/qv6-webrest.service"));
    EXPECT_THAT(f.log.withoutRunner(),
                ElementsAre("trace +sysStopAndRemoveSvc", "debug Stopping service qv6-webrest.service",
                            "debug Service qv6-webrest.service stopped", "debug Disabling service qv6-webrest.service",
                            "debug Service qv6-webrest.service disabled", "debug Removing service qv6-webrest.service",
                            "debug Service qv6-webrest.service removed", "trace -sysStopAndRemoveSvc"));
  }
}

TEST(ServiceUnitsTest, StopAndRemoveStopsAtTheFirstFailure) {
  // The steps are stop, disable, remove, and the first failure ends the sequence. The recorded
  // calls show how far it got, and fileStays tells whether something still exists at the unit's
  // path.
  struct Case {
    std::string name;
    std::function<void(const SystemctlDouble&)> setup;
    std::vector<std::string> calls;
    std::string error;  // "<dir>" stands for the unit folder
    std::string errorLine;
    bool fileStays;
  };
  const std::vector<Case> cases = {
      {"stop fails", [](auto& d) { d.inject("stop.exit", "1"); }, {"stop qv6-wrk-1.service"}, "exit status 1",
       "error Error stopping service qv6-wrk-1.service: exit status 1", true},
      {"disable fails", [](auto& d) { d.inject("disable.exit", "1"); },
       {"stop qv6-wrk-1.service", "disable qv6-wrk-1.service"}, "exit status 1",
       "error Error disabling service qv6-wrk-1.service: exit status 1", true},
      {"unit file missing",
       [](auto& d) {
         ::unlink((d.unitDir() + "/qv6-wrk-1.service").c_str());
         // Stopping a unit that the double does not know exits with 5, as an earlier test shows.
         // Marking it as started lets the stop succeed without a unit file.
         d.markStarted("qv6-wrk-1.service");
         // Fixes the exit status of disable at success, so the sequence reaches the removal, which
         // is the step this case is about.
         d.inject("disable.exit", "0");
       },
       {"stop qv6-wrk-1.service", "disable qv6-wrk-1.service"},
       "remove <dir>/qv6-wrk-1.service: no such file or directory",
       "error Error removing service qv6-wrk-1.service: remove <dir>/qv6-wrk-1.service: no such file or directory",
       false},
      {"a folder is never descended into",
       [](auto& d) {
         ::unlink((d.unitDir() + "/qv6-wrk-1.service").c_str());
         // The folder is not empty, so a recursive delete would take keep.conf with it. A plain
         // removal fails instead, and the check at the end of the loop finds the file still there.
         fs::create_directory(d.unitDir() + "/qv6-wrk-1.service");
         testing::writeFile(d.unitDir() + "/qv6-wrk-1.service/keep.conf", "x");
       },
       {"stop qv6-wrk-1.service", "disable qv6-wrk-1.service"}, "remove <dir>/qv6-wrk-1.service: is a directory",
       "error Error removing service qv6-wrk-1.service: remove <dir>/qv6-wrk-1.service: is a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    f.systemctl.addUnitFile("qv6-wrk-1.service");
    c.setup(f.systemctl);
    // Fills in the unit folder, which is known only once the fixture exists. The search restarts
    // from the beginning after each replacement, so it ends provided that the folder's path does
    // not contain the marker itself.
    const auto withDir = [&](std::string text) {
      for (auto at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>")) {
        text.replace(at, 5, f.systemctl.unitDir());
      }
      return text;
    };
    Error err = sysStopAndRemoveSvc("qv6-wrk-1.service", f.options);
    EXPECT_EQ(err.text(), withDir(c.error));
    EXPECT_EQ(f.systemctl.calls(), c.calls);
    const auto lines = f.log.withoutRunner();
    ASSERT_GE(lines.size(), 2U);
    // The closing trace line comes last even on failure, which puts the error line just before it.
    EXPECT_EQ(lines[lines.size() - 2], withDir(c.errorLine));
    EXPECT_EQ(lines.back(), "trace -sysStopAndRemoveSvc");
    EXPECT_EQ(fs::exists(f.systemctl.unitDir() + "/qv6-wrk-1.service"), c.fileStays);
    if (c.name == "a folder is never descended into") {
      EXPECT_TRUE(fs::exists(f.systemctl.unitDir() + "/qv6-wrk-1.service/keep.conf"));
    }
  }
}

TEST(ServiceUnitsTest, StopAndRemoveDeletesALinkNotItsTarget) {
  ServiceFixture f;
  testing::ScopedTempDir elsewhere;
  testing::writeFile(elsewhere / "target.service", "[Unit]\n");
  fs::create_symlink(elsewhere / "target.service", f.systemctl.unitDir() + "/qv6-wrk-l.service");
  EXPECT_FALSE(sysStopAndRemoveSvc("qv6-wrk-l.service", f.options));
  // exists on a plain path follows links. Taking the status of the name itself also notices a link
  // that was left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.systemctl.unitDir() + "/qv6-wrk-l.service")));
  EXPECT_EQ(testing::readFile(elsewhere / "target.service"), "[Unit]\n");
}

TEST(ServiceUnitsTest, WorkerListingsWithoutAFolderAreEmpty) {
  ServiceFixture f;
  // Moves only the options to a folder that was never created; the listings must treat this as no
  // workers and not as an error.
  f.options.unitDir = f.systemctl.unitDir() + "/missing";
  auto all = sysGetAllWorkers(f.options);
  auto active = sysGetActiveWorkers(f.options);
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(active.ok());
  EXPECT_THAT(*all, IsEmpty());
  EXPECT_THAT(*active, IsEmpty());
  EXPECT_THAT(f.log.withoutRunner(),
              ElementsAre("trace +sysGetAllWorkers", "debug Getting all workers", "debug Found 0 workers",
                          "trace -sysGetAllWorkers", "trace +sysGetActiveWorkers", "debug Getting active workers",
                          "debug Found 0 active workers", "trace -sysGetActiveWorkers"));
  // With nothing to ask about, even the listing of active workers runs no systemctl.
  EXPECT_THAT(f.systemctl.calls(), IsEmpty());
}

// Workers are the regular files qv6-wrk-*.service: a drop-in folder, a
// link or another suffix is not one.
TEST(ServiceUnitsTest, WorkerListingsMatchRegularUnitFilesInByteOrder) {
  ServiceFixture f;
  const std::string dir = f.systemctl.unitDir();
  // Three of these names are workers. The others fail on the prefix, the missing hyphen or the
  // ending, and "qv6-wrk-.service" fails because at least one character must stand between prefix
  // and suffix.
  for (const char* name : {"qv6-wrk-b.service", "qv6-wrk-a.service", "qv6-wrk-B.service", "qv6-webrest.service",
                           "my-qv6-wrk-z.service", "qv6-wrk.service", "qv6-wrk-.service", "qv6-wrk-c.service.bak"}) {
    f.systemctl.addUnitFile(name);
  }
  fs::create_directory(dir + "/qv6-wrk-x.service.d");
  // This folder and the link below have names that fit the pattern exactly, so only the check for
  // a regular file keeps them out.
  fs::create_directory(dir + "/qv6-wrk-y.service");
  fs::create_symlink("/qv6-nowhere", dir + "/qv6-wrk-l.service");
  f.systemctl.markStarted("qv6-wrk-b.service");
  // Marked as started although it is not a worker, so it would turn up if the active listing asked
  // systemctl about more than the listed files.
  f.systemctl.markStarted("qv6-wrk-x.service.d");

  auto all = sysGetAllWorkers(f.options);
  ASSERT_TRUE(all.ok());
  // Byte order puts the capital B (0x42) before the small a (0x61); an order that ignores case
  // would give a, b, B or a, B, b.
  EXPECT_THAT(*all, ElementsAre("qv6-wrk-B.service", "qv6-wrk-a.service", "qv6-wrk-b.service"));
  EXPECT_THAT(f.log.withoutRunner(),
              ElementsAre("trace +sysGetAllWorkers", "debug Getting all workers", "trace Found worker qv6-wrk-B.service",
                          "trace Found worker qv6-wrk-a.service", "trace Found worker qv6-wrk-b.service",
                          "debug Found 3 workers", "trace -sysGetAllWorkers"));

  // Clears the log so that what follows comes from the second listing. The call record needs no
  // clearing, because listing all workers runs no systemctl.
  f.log.clear();
  auto active = sysGetActiveWorkers(f.options);
  ASSERT_TRUE(active.ok());
  EXPECT_THAT(*active, ElementsAre("qv6-wrk-b.service"));
  // Each worker is asked about once, in listing order, and only the started one is kept.
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("is-active qv6-wrk-B.service", "is-active qv6-wrk-a.service",
                                               "is-active qv6-wrk-b.service"));
  EXPECT_THAT(f.log.withoutRunner(), ::testing::Contains("trace Found active worker qv6-wrk-b.service"));
  EXPECT_THAT(f.log.withoutRunner(), ::testing::Contains("debug Found 1 active workers"));
}

}  // namespace
}  // namespace qv6
