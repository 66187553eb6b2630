// What a run leaves for the next one and for `status`: the last run's
// outcome, the workers a maintenance stopped (remembered until they run
// again), a worker stopped on purpose, and a removal stopped in its last
// step.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kJournal = "/var/lib/qv6-setup/journal.json";

Json parsed(const RunResult& r) {
  Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

bool called(const Host& h, const std::string& text) {
  const auto calls = h.systemctlCalls();
  return std::any_of(calls.begin(), calls.end(), [&text](const std::string& c) { return c.find(text) != std::string::npos; });
}

void clearControls(const Host& h) {
  for (const char* folder : {"/run/qv6-standins", "/run/qv6-systemctl-double/control"}) {
    for (const auto& entry : fs::directory_iterator(h.host(folder))) {
      if (entry.path().filename() != "calls.log") fs::remove(entry.path());
    }
  }
}

// Runs qv6-setup `args` in the background (under strace delaying
// `delayedCall` by `delay` when given), sends `signal` to the program once
// `reached` holds, then lifts every fault so that the step in progress ends.
RunResult signalledRun(const Host& h, const std::vector<std::string>& args, const std::function<bool()>& reached,
                       int signal, const std::string& delayedCall = "", const std::string& delay = "") {
  std::string command = "echo $$ > /tmp/setup.pid; exec \"$0\"";
  for (const std::string& arg : args) command += " " + arg;
  std::vector<std::string> argv = {"/bin/sh", "-c", command, h.sandbox().exe()};
  if (!delayedCall.empty()) {
    argv.insert(argv.begin(), {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=" + delayedCall, "-e",
                               fmt::format("inject={}:delay_exit={}", delayedCall, delay)});
  }
  auto run = std::async(std::launch::async, [&h, argv] { return h.sandbox().run(argv, {.env = {{"NO_COLOR", "1"}}}); });
  EXPECT_TRUE(waitFor(reached, 60s)) << "the run never reached the point to signal";
  std::this_thread::sleep_for(100ms);
  pid_t pid = 0;
  std::ifstream(h.host("/tmp/setup.pid")) >> pid;
  EXPECT_GT(pid, 0);
  if (pid > 0) {
    EXPECT_EQ(::kill(pid, signal), 0);
  }
  std::this_thread::sleep_for(300ms);
  clearControls(h);
  return run.get();
}

class LastRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

// `status` names the last run and fails (exit 1, with the reason) after a
// failed maintenance; a worker stopped on purpose is reported as stopped
// and fails nothing.
TEST_F(LastRunTest, StatusTellsTheLastRunAndAWorkerStoppedOnPurpose) {
  Host h;
  ASSERT_EQ(h.setup({"install"}).status, 0);
  h.addWorker("qv6-wrk-a.service", true);
  h.addWorker("qv6-wrk-b.service", false);

  RunResult r = h.setup({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.out;
  Json doc = parsed(r);
  EXPECT_EQ(doc["last_run"]["kind"], "new-installation");
  EXPECT_EQ(doc["last_run"]["result"], "success");
  EXPECT_EQ(doc["last_run"]["step"], "Configuring uninstaller");
  EXPECT_EQ(doc["services"][3], (Json{{"unit", "qv6-wrk-b.service"}, {"active", false}, {"enabled", false},
                                      {"stopped", true}}));
  EXPECT_TRUE(doc["reason"].is_null());
  RunResult table = h.setup({"status"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("qv6-wrk-b.service    stopped   disabled\n"), std::string::npos) << table.out;

  h.systemctlFault("stop@qv6-webrest.service.exit", "1");
  ASSERT_EQ(h.setup({"install"}).status, 1);
  const std::string reason =
      "the last update failed (step: Stopping Web/REST service); run \"qv6-setup install\" to repeat it";
  r = h.setup({"status", "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  doc = parsed(r);
  EXPECT_EQ(doc["run"], (Json{{"state", "failed"}, {"kind", "update"}, {"step", "Stopping Web/REST service"}}));
  EXPECT_EQ(doc["last_run"]["result"], "failure");
  EXPECT_EQ(doc["reason"], reason);
  table = h.setup({"status"});
  EXPECT_EQ(table.status, 1);
  EXPECT_NE(table.out.find("Run:              failed (update, step: Stopping Web/REST service)\n"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("\nNot healthy: " + reason + "\n"), std::string::npos) << table.out;

  clearControls(h);
  ASSERT_EQ(h.setup({"install"}).status, 0);
  r = h.setup({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(parsed(r)["services"][3]["stopped"], true) << "still stopped on purpose";
}

// A worker that a maintenance stopped stays remembered in the journal
// through a reported failure, a SIGTERM and a SIGKILL; until it runs again
// `status` fails, and the next run starts it and says so.
TEST_F(LastRunTest, StoppedWorkersRunAgainAfterAFailureOrAnInterruption) {
  struct Case {
    const char* name;
    std::function<RunResult(const Host&)> cut;
  };
  const Case cases[] = {
      {"a reported failure",
       [](const Host& h) {
         h.systemctlFault("stop@qv6-marlodb.service.exit", "1");
         RunResult r = h.setup({"install"});
         clearControls(h);
         return r;
       }},
      {"SIGTERM",
       [](const Host& h) {
         h.systemctlFault("stop@qv6-webrest.service.pause");
         return signalledRun(h, {"install"}, [&h] { return called(h, "stop qv6-webrest"); }, SIGTERM);
       }},
      {"SIGKILL",
       [](const Host& h) {
         h.systemctlFault("stop@qv6-webrest.service.pause");
         return signalledRun(h, {"install"}, [&h] { return called(h, "stop qv6-webrest"); }, SIGKILL);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    h.addWorker("qv6-wrk-a.service", true);
    RunResult cut = c.cut(h);
    EXPECT_NE(cut.status, 0) << cut.out;
    EXPECT_NE(readText(h.host(kJournal)).find(R"("stopped_workers": ["qv6-wrk-a.service"])"), std::string::npos)
        << readText(h.host(kJournal));
    const std::vector<std::string> active = h.activeUnits();
    EXPECT_EQ(std::count(active.begin(), active.end(), "qv6-wrk-a.service"), 0);
    EXPECT_EQ(h.setup({"status"}).status, 1);

    RunResult next = h.setup({"install"});
    EXPECT_EQ(next.status, 0) << next.out;
    const std::vector<std::string> seen = transcript(next.out);
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        ":: Workers stopped by an earlier run are started again at the end: qv6-wrk-a.service"),
              seen.end())
        << next.out;
    EXPECT_NE(std::find(seen.begin(), seen.end(), ":: Starting service `qv6-wrk-a.service`... DONE"), seen.end());
    EXPECT_NE(h.log().find("Workers stopped by an earlier run, started again at the end: [qv6-wrk-a.service]"),
              std::string::npos);
    EXPECT_NE(readText(h.host(kJournal)).find(R"("stopped_workers": [])"), std::string::npos);
    EXPECT_EQ(h.setup({"status"}).status, 0);
  }
}

// SIGTERM while the installation root is being removed: the removal of
// the root ends, the record goes with it, and `status` says not installed.
TEST_F(LastRunTest, ARemovalStoppedInItsLastStepLeavesNothingInstalled) {
  Host h;
  ASSERT_EQ(h.setup({"install"}).status, 0);
  const std::string logBefore = h.log();
  RunResult r = signalledRun(
      h, {"uninstall", "-s"},
      [&h, &logBefore] {
        const std::string log = h.log();
        return log != logBefore && log.find("Removing installation folder") != std::string::npos;
      },
      SIGTERM, "unlinkat", "20000");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(transcript(r.out).back(), ":: Interrupted by SIGTERM after: Removing files and folders, setup stops")
      << r.out;
  EXPECT_FALSE(fs::exists(h.host("/opt/Tellurix/ServerV6")));
  EXPECT_FALSE(fs::exists(h.host("/var/lib/qv6-setup/installation.json")));
  RunResult status = h.setup({"status"});
  EXPECT_EQ(status.status, 3) << status.out;
  EXPECT_EQ(status.out, "Installed:        no\n");
}

}  // namespace
}  // namespace qv6::e2e
