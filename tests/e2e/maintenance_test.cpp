// Maintenance of an installed host: update and repair, the workers around
// them, and the failures that stop the run.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;

// Each test starts from a finished installation with two hand-made changes on top: an edited
// marlod.toml and an extra file in the admin web root. A maintenance run treats the two
// differently, so tests can tell what it kept from what it replaced. gtest builds a new fixture
// object per test, so no host state carries over. A skip or a fatal failure here keeps the test
// body from running.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    RunResult installed = host.setup({"install"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the next run starts. Later checks compare it byte for byte, the \r\n included.
    std::ofstream(host.host("/opt/Tellurix/ServerV6/data/marlod.toml"), std::ios::trunc) << "edited by hand\r\n";
    // No installation package brings this file, so its absence after an update shows that the web
    // roots were replaced rather than merged.
    std::ofstream(host.host("/opt/Tellurix/ServerV6/data/roots/admin/added-by-hand.txt")) << "x";
  }
  // The systemctl calls made by the maintenance run (after the installation).
  std::vector<std::string> callsSince(std::size_t before) const {
    // before is the length of the call list noted ahead of the run. With 12 calls noted and 20
    // now, the result is the last 8. It must come from the same host, since a larger value would
    // start past the end.
    auto calls = host.systemctlCalls();
    return {calls.begin() + static_cast<long>(before), calls.end()};
  }
  Host host;
};

// Worker b is added before worker a, so the expected a-then-b order cannot come from the order of
// adding. The idle worker must appear in no stop and no start.
TEST_F(MaintenanceTest, UpdateKeepsTheConfigurationAndRestartsWorkersInOrder) {
  host.addWorker("qv6-wrk-b.service", true);
  host.addWorker("qv6-wrk-a.service", true);
  host.addWorker("qv6-wrk-idle.service", false);
  const std::size_t before = host.systemctlCalls().size();

  RunResult r = host.setup({"install"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> seen = transcript(r.out);
  std::vector<std::string> withoutBars;
  int bars = 0;
  for (const auto& line : seen) {
    // The progress lines are counted and left out of the exact comparison. The heading ":: Copying
    // new files and directories" matches neither prefix and stays among the compared lines.
    if (line.starts_with(":: Copying directory '") || line.starts_with(":: Copying file '")) {
      ++bars;
    } else {
      withoutBars.push_back(line);
    }
  }
  // Two directories (roots, templates) and four files (qvseula.pdf, marlod, qv6-webrest, qv6-wrk)
  // make six.
  EXPECT_EQ(bars, 6);  // marlod.toml kept
  const std::vector<std::string> expected = {
      "Quorvane v6.2.60 (linux-amd64) Installer",
      ":: Validating object signatures... DONE",
      ":: Determining whether this is a new installation or an update...",
      ":: Setup has determined that this is a maintenance (update/upgrade)",
      ":: Stopping all running \"worker\" system services... ",
      ":: Stopping service qv6-wrk-a.service DONE",
      ":: Stopping service qv6-wrk-b.service DONE",
      ":: Stopping the \"Web/REST\" system service... DONE",
      ":: Stopping the \"MarloDB\" system service... DONE",
      ":: Copying new files and directories from the installation package to the installation folders... ",
      ":: Files copied, ready to restart services",
      ":: Starting the \"MarloDB\" system service... DONE",
      ":: Running database maintenance tasks... DONE",
      ":: Starting the \"Web/REST\" system service... DONE",
      ":: Starting all running \"worker\" system services... ",
      ":: Starting service `qv6-wrk-a.service`... DONE",
      ":: Starting service `qv6-wrk-b.service`... DONE",
      "Maintenance completed successfully.",
  };
  // The order matters: workers stop first and MarloDB last, the start runs the other way round,
  // and the database tasks sit between the starts of MarloDB and Web/REST.
  EXPECT_EQ(withoutBars, expected) << r.out;

  std::vector<std::string> starts_stops;
  for (const auto& call : callsSince(before)) {
    // Status queries are dropped here, so that only the calls that change a unit's state are
    // compared, in their order.
    if (call.starts_with("stop ") || call.starts_with("start ")) starts_stops.push_back(call);
  }
  // The transcript only shows what the program said; this checks what systemctl was really asked
  // to do.
  EXPECT_EQ(starts_stops, (std::vector<std::string>{"stop qv6-wrk-a.service", "stop qv6-wrk-b.service",
                                                    "stop qv6-webrest", "stop qv6-marlodb", "start qv6-marlodb",
                                                    "start qv6-webrest", "start qv6-wrk-a.service",
                                                    "start qv6-wrk-b.service"}));
  EXPECT_EQ(readText(host.host("/opt/Tellurix/ServerV6/data/marlod.toml")), "edited by hand\r\n");
  EXPECT_FALSE(fs::exists(host.host("/opt/Tellurix/ServerV6/data/roots/admin/added-by-hand.txt")));
  // The log is searched as raw JSON text, where a quote inside a message is stored as a backslash
  // and a quote.
  EXPECT_NE(host.log().find("Active \\\"worker\\\" services: [qv6-wrk-a.service qv6-wrk-b.service]"),
            std::string::npos);
  // dbcmd ran while Web/REST was stopped, in the program's folder.
  auto calls = host.standinCalls();
  EXPECT_NE(calls.back().find(R"("args":["dbcmd","--all"])"), std::string::npos) << calls.back();
}

// Unlike an update, a repair does not spare the hand-edited marlod.toml.
TEST_F(MaintenanceTest, RepairReplacesTheConfiguration) {
  RunResult r = host.setup({"install", "--repair"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(":: Setup has determined that this is a maintenance (repair)\n"), std::string::npos);
  EXPECT_NE(readText(host.host("/opt/Tellurix/ServerV6/data/marlod.toml")), "edited by hand\r\n");
  // An empty file would pass the check above, so a known section shows that a real configuration
  // took its place.
  EXPECT_NE(readText(host.host("/opt/Tellurix/ServerV6/data/marlod.toml")).find("[dbserver]"), std::string::npos);
}

// A worker that fails to start does not end the run: the next worker is still started, the
// failures are summed up at the end and the exit status stays 0.
TEST_F(MaintenanceTest, AWorkerThatNeverStartsIsReportedAtTheEnd) {
  host.addWorker("qv6-wrk-1.service", true);
  host.addWorker("qv6-wrk-2.service", true);
  // The key names the verb and the unit, so only the start of this one worker exits with 1.
  host.systemctlFault("start@qv6-wrk-1.service.exit", "1");
  RunResult r = host.setup({"install"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> seen = transcript(r.out);
  // Without this check, end() - 5 could point before the beginning of a short transcript.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 5, seen.end()),
            (std::vector<std::string>{":: Starting service `qv6-wrk-1.service`... ERROR",
                                      ":: Starting service `qv6-wrk-2.service`... DONE",
                                      "!! Unable to start 1 worker service(s)", "!! Please start them manually",
                                      "Maintenance completed with errors."}));
}

TEST_F(MaintenanceTest, FailedDatabaseTasksStopTheRun) {
  host.addWorker("qv6-wrk-1.service", true);
  // The 2 set here comes back as "exit status 2" in the error line, while the installer itself
  // exits with 1.
  host.standinFault("qv6-webrest.dbcmd.exit", "2");
  RunResult r = host.setup({"install", "--update"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> seen = transcript(r.out);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{":: Running database maintenance tasks... ERROR",
                                      "!! Error running database maintenance tasks: exit status 2",
                                      "!! Please run them manually and try again"}));
  // When the tasks fail, the worker and Web/REST are already stopped and only MarloDB has been
  // started again, because the tasks come after it. Nothing later is started.
  EXPECT_EQ(host.activeUnits(), std::vector<std::string>{"qv6-marlodb.service"});
}

// A server that is active for a moment and then falls back (it dies during
// its start-up, or systemd restarts it in a loop) has not started: the step
// fails with the reason, never "completed successfully".
TEST(StartedMeansStayingUp, AUnitThatFallsBackFailsItsStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  // The failure text ends just before the elapsed seconds, which vary from run to run. The words
  // after the number are checked separately below.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string failure;  // the step's detail line
  } cases[] = {
      {"new installation", {"install"}, "!! Error starting Web/REST service: qv6-webrest stopped "},
      {"update", {"install", "--update"}, "qv6-webrest stopped "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    // Only the update has a second argument and needs an installed host; the new installation must
    // start from an empty one.
    if (c.args.size() > 1) {
      ASSERT_EQ(host.setup({"install"}).status, 0);
    }
    // The fault is set after the preparing installation, which would otherwise fail too.
    host.systemctlFault("show@qv6-webrest.service.crash-after", "1");
    RunResult r = host.setup(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.failure), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" s after it started: it is activating, restarted 1 time"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Success!"), std::string::npos) << r.out;
  }
}

TEST_F(MaintenanceTest, AStopThatFailsTouchesNoFile) {
  host.systemctlFault("stop@qv6-webrest.service.exit", "5");
  // The time is taken after the fixture's installation, so an equal time afterwards shows that the
  // program was not written again.
  const auto before = fs::last_write_time(host.host("/opt/Tellurix/ServerV6/bin/marlod"));
  RunResult r = host.setup({"install"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> seen = transcript(r.out);
  ASSERT_GE(seen.size(), 4u);
  // These are the last lines of the run, so no stop of MarloDB and no copy is reported after the
  // failure.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
            (std::vector<std::string>{":: Stopping the \"Web/REST\" system service... ERROR",
                                      "!! Unable to stop service qv6-webrest", "!! Reason: exit status 5",
                                      "!! Please stop it manually and try again"}));
  EXPECT_EQ(fs::last_write_time(host.host("/opt/Tellurix/ServerV6/bin/marlod")), before);
}

TEST_F(MaintenanceTest, ALinkPlantedInTheWebRootsIsRemovedNotFollowed) {
  const std::string outside = host.host("/run/outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.txt") << "keep";
  // The link holds the path as the sandboxed program sees it, while the folder was created through
  // its path outside the sandbox.
  fs::create_directory_symlink("/run/outside", host.host("/opt/Tellurix/ServerV6/data/roots/admin/planted"));
  RunResult r = host.setup({"install"});
  ASSERT_EQ(r.status, 0) << r.out;
  // symlink_status looks at the link itself. A plain exists would follow it and could report a
  // dangling link as gone while it is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host.host("/opt/Tellurix/ServerV6/data/roots/admin/planted"))));
  EXPECT_EQ(readText(outside + "/keep.txt"), "keep");
}

}  // namespace
}  // namespace qv6::e2e
