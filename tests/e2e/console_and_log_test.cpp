// The console and the installer log under hostile conditions: a console
// nobody reads any more, concurrent runs and other users at the log's and the
// lock's names, secrets, bytes that are not UTF-8.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConsoleAndLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A clean host after a failed new installation: no tree, no units, no
// uninstaller, nothing enabled or running.
void expectCleanHost(const Host& h) {
  EXPECT_FALSE(fs::exists(h.host("/opt/Tellurix/ServerV6")));
  EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-webrest.service")));
  EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-marlodb.service")));
  EXPECT_FALSE(fs::exists(h.host("/usr/bin/qv6-setup")));
  EXPECT_EQ(h.enabledUnits(), std::vector<std::string>{});
  EXPECT_EQ(h.activeUnits(), std::vector<std::string>{});
}

// The host as it was before a run that failed and rolled back, or that was
// refused: the vendor folder /opt/Tellurix, which a new installation makes, and
// the run journal and the run history that record the failure are the only
// entries allowed to stay.
std::string changedSince(const Manifest& before, const Host& h, const std::vector<std::string>& testFiles = {}) {
  Manifest after = hostManifest(h, testFiles);
  if (!before.contains("/opt/Tellurix")) after.erase("/opt/Tellurix");
  // A run that failed says so in its journal and its history (and nothing
  // else there).
  if (!before.contains("/var/lib/qv6-setup")) {
    after.erase("/var/lib/qv6-setup");
    after.erase("/var/lib/qv6-setup/journal.json");
    after.erase("/var/lib/qv6-setup/history.json");
  }
  return manifestDiff(before, after);
}

// A complete installation: programs, both units, both services enabled and
// running, the uninstaller.
void expectInstalledHost(const Host& h) {
  for (const char* path : {"/opt/Tellurix/ServerV6/bin/marlod", "/opt/Tellurix/ServerV6/bin/qv6-webrest",
                           "/opt/Tellurix/ServerV6/bin/qv6-wrk", "/opt/Tellurix/ServerV6/data/marlod.toml",
                           "/etc/systemd/system/qv6-webrest.service", "/etc/systemd/system/qv6-marlodb.service",
                           "/usr/bin/qv6-setup"}) {
    EXPECT_TRUE(fs::is_regular_file(h.host(path))) << path;
  }
  EXPECT_EQ(h.enabledUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
  EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
}

// The installer's standard output is a pipe whose reader ends after a chosen
// console line (an SSH session lost under `qv6-setup install | tee log`).
// The run goes on without its console: it finishes, or fails and rolls back,
// or stops on a signal and rolls back; the log says once that the console is
// gone and ends with the run's own last lines.
TEST_F(ConsoleAndLogTest, AConsoleNobodyReadsDoesNotStrandTheHost) {
  enum class Outcome { Installed, RolledBack, Maintained };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int readerLines;         // console lines the reader takes before it ends
    bool installedBefore;    // a maintenance of an installed host
    const char* holdStandin; // pause file of a stand-in, or
    const char* holdSystemctl;  // of the systemctl double, where the run waits for the reader to go
    const char* held;        // in the call records once the run waits there
    const char* fault;       // a stand-in exit file after that point, or null
    int signal;              // sent once the reader is gone, or 0
    int status;
    Outcome outcome;
  };
  const Case cases[] = {
      {"new installation", {"install"}, 2, false, "marlod.svc-install.pause", nullptr,
       R"("command":"svc-install")", nullptr, 0, 0, Outcome::Installed},
      {"new installation failing later", {"install"}, 3, false, "marlod.svc-install.pause", nullptr,
       R"("command":"svc-install")", "qv6-webrest.genssc.exit", 0, 1, Outcome::RolledBack},
      {"new installation hung up", {"install"}, 1, false, "marlod.svc-install.pause", nullptr,
       R"("command":"svc-install")", nullptr, SIGHUP, 1, Outcome::RolledBack},
      {"new installation quit (Ctrl+backslash)", {"install"}, 2, false, "marlod.svc-install.pause", nullptr,
       R"("command":"svc-install")", nullptr, SIGQUIT, 1, Outcome::RolledBack},
      {"maintenance", {"install", "-u"}, 2, true, nullptr, "stop@qv6-webrest.service.pause", "stop qv6-webrest",
       nullptr, 0, 0, Outcome::Maintained},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    if (c.installedBefore) {
      ASSERT_EQ(h.setup({"install"}).status, 0);
    }
    std::string pause;
    if (c.holdStandin != nullptr) {
      h.standinFault(c.holdStandin);
      pause = h.host(std::string("/run/qv6-standins/") + c.holdStandin);
    } else {
      h.systemctlFault(c.holdSystemctl);
      pause = h.host(std::string("/run/qv6-systemctl-double/control/") + c.holdSystemctl);
    }
    if (c.fault != nullptr) h.standinFault(c.fault, "1");
    const Manifest before = hostManifest(h);
    std::string setup = "\"$0\"";
    for (const std::string& arg : c.args) setup += " " + arg;
    // The reader closes its end of the pipe (head ends, the group closes its
    // own copy) before it says it is gone.
    const std::string command = fmt::format(
        "{{ {} & echo $! > /tmp/setup.pid; wait $!; echo $? > /tmp/status; }} | "
        "{{ head -n {} > /tmp/seen; exec 0<&-; : > /tmp/reader-gone; }}",
        setup, c.readerLines);
    auto run = std::async(std::launch::async, [&] {
      return h.sandbox().run({"/bin/sh", "-c", command, h.sandbox().exe()}, {.env = {{"NO_COLOR", "1"}}});
    });
    auto held = [&] {
      const auto calls = c.holdStandin != nullptr ? h.standinCalls() : h.systemctlCalls();
      return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) { return contains(call, c.held); });
    };
    ASSERT_TRUE(waitFor(held, 60s)) << "never reached: " << c.held;
    ASSERT_TRUE(waitFor([&] { return fs::exists(h.host("/tmp/reader-gone")); }, 60s));
    if (c.signal != 0) {
      std::this_thread::sleep_for(200ms);  // the run has noted the child it waits for
      pid_t pid = 0;
      std::ifstream(h.host("/tmp/setup.pid")) >> pid;
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, c.signal), 0);
    }
    fs::remove(pause);
    RunResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string status = readText(h.host("/tmp/status"));
    EXPECT_EQ(status, fmt::format("{}\n", c.status)) << "141 is a death by SIGPIPE";
    EXPECT_EQ(lines(readText(h.host("/tmp/seen"))).size(), static_cast<std::size_t>(c.readerLines));

    const std::string log = h.log();
    EXPECT_EQ(checkLog(log), "");
    const std::vector<std::string> warnings = logMessages(log, "warn");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Console output failed, setup goes on without it: write: broken pipe"),
              1)
        << log;
    const std::vector<std::string> info = logMessages(log, "info");
    ASSERT_FALSE(info.empty());
    switch (c.outcome) {
      case Outcome::Installed:
        expectInstalledHost(h);
        EXPECT_EQ(info.back(), "Post-install tasks completed") << log;
        break;
      case Outcome::RolledBack:
        expectCleanHost(h);  // the rollback ran
        EXPECT_EQ(changedSince(before, h, {"/tmp/setup.pid", "/tmp/status", "/tmp/seen", "/tmp/reader-gone"}), "");
        EXPECT_FALSE(logMessages(log, "error").empty()) << log;
        break;
      case Outcome::Maintained:
        EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
        EXPECT_TRUE(fs::is_regular_file(h.host("/opt/Tellurix/ServerV6/bin/qv6-webrest")));
        EXPECT_EQ(info.back(), "Maintenance completed successfully.") << log;
        break;
    }
  }
}

// Output of a program that is not UTF-8 reaches the log as U+FFFD; every line
// stays valid JSON.
TEST_F(ConsoleAndLogTest, BytesThatAreNotUtf8KeepTheLogValidJson) {
  struct Case {
    const char* what;
    std::string output;
  };
  const Case cases[] = {
      {"high bytes and an overlong form", "bad \xff\xfe and \xc0\xaf end"},
      {"a surrogate and a truncated sequence", "\xed\xa0\x80 then \xe2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.standinFault("marlod.svc-install.stdout", c.output);
    h.standinFault("marlod.svc-install.exit", "2");
    const Manifest before = hostManifest(h);
    RunResult r = h.setup({"install"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(changedSince(before, h), "");
    const std::string log = h.log();
    EXPECT_EQ(checkLog(log), "");
    EXPECT_TRUE(contains(log, R"(\ufffd)")) << log;
    EXPECT_EQ(transcript(r.out).back(), "Quorvane installation failed") << r.out;
    expectCleanHost(h);
  }
}

// Reads the call record's process ID of the first call that contains `part`.
pid_t standinPid(const Host& h, const std::string& part) {
  for (const std::string& call : h.standinCalls()) {
    if (!contains(call, part)) continue;
    const auto at = call.find("\"pid\":");
    if (at != std::string::npos) return static_cast<pid_t>(std::stol(call.substr(at + 6)));
  }
  return 0;
}

// The database password given in the environment reaches no program the
// setup runs (the database daemon gets it as an argument only), and what a
// failing program prints of it reaches the log masked.
TEST_F(ConsoleAndLogTest, TheDatabasePasswordStaysOutOfChildrenAndTheLog) {
  const std::string password = "Pw-7fK2-zzQ";
  struct Case {
    const char* what;
    bool fails;  // svc install prints its command line and fails
  };
  const Case cases[] = {{"a paused, then successful installation", false},
                        {"svc install echoes its arguments and fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    // Every systemctl call records whether it saw the variable.
    const std::string bin = h.host("/usr/bin");
    fs::rename(bin + "/systemctl", bin + "/systemctl.real");
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\n"
                                      << "env | grep -c '^QV6SETUP_DBPASS=' >> /tmp/systemctl-env\n"
                                      << "exec /usr/bin/systemctl.real \"$@\"\n";
    fs::permissions(bin + "/systemctl", fs::perms(0755));
    if (c.fails) {
      h.standinFault("marlod.svc-install.stdout",
                     "usage: marlod svc install -s qv6-marlodb -a tellurix -p " + password + " -i (pw=" + password +
                         ")\n");
      h.standinFault("marlod.svc-install.exit", "2");
    } else {
      h.standinFault("marlod.svc-install.pause");
    }
    const Manifest before = hostManifest(h);
    auto run = std::async(std::launch::async, [&] {
      return h.setup({"install", "--trace"}, {.env = {{"QV6SETUP_DBPASS", password}}});
    });
    if (!c.fails) {
      pid_t pid = 0;
      ASSERT_TRUE(waitFor([&] { return (pid = standinPid(h, R"("command":"svc-install")")) > 0; }, 60s));
      std::string environment = readText(fmt::format("/proc/{}/environ", pid));
      EXPECT_FALSE(environment.empty());
      EXPECT_FALSE(contains(environment, "QV6SETUP_DBPASS")) << "marlod inherited the password";
      EXPECT_TRUE(contains(h.standinCalls().front(), password)) << "the argument still carries it";
      fs::remove(h.host("/run/qv6-standins/marlod.svc-install.pause"));
    }
    RunResult r = run.get();
    const std::string log = h.log();
    EXPECT_EQ(checkLog(log), "");
    EXPECT_FALSE(contains(log, password)) << log;
    EXPECT_FALSE(contains(r.out, password)) << r.out;
    const std::vector<std::string> seen = lines(readText(h.host("/tmp/systemctl-env")));
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "0"), static_cast<long>(seen.size())) << "a systemctl call saw it";
    if (c.fails) {
      EXPECT_EQ(r.status, 1) << r.out;
      const std::vector<std::string> errors = logMessages(log, "error");
      EXPECT_NE(std::find(errors.begin(), errors.end(),
                          "Output: usage: marlod svc install -s qv6-marlodb -a tellurix -p ******** -i "
                          "(pw=********)\n"),
                errors.end())
          << log;
      expectCleanHost(h);
      EXPECT_EQ(changedSince(before, h, {"/tmp/systemctl-env"}), "");
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      expectInstalledHost(h);
    }
  }
}

// Runs refused by the lock leave the running run's log and link alone and
// write their own log; the running run's log is whole at its end.
TEST_F(ConsoleAndLogTest, ARefusedRunLeavesTheRunningRunsLogAlone) {
  struct Case {
    std::vector<std::string> args;
    const char* start;  // the refused run's start line
  };
  const Case cases[] = {{{"install"}, "Starting installer"}, {{"uninstall", "-s"}, "Starting uninstaller"}};
  Host h;
  h.standinFault("marlod.svc-install.pause");
  auto first = std::async(std::launch::async, [&h] { return h.setup({"install"}); });
  ASSERT_TRUE(waitFor([&] { return standinPid(h, R"("command":"svc-install")") > 0; }, 60s));
  const fs::path link = h.host("/tmp/qv6-setup.log");
  ASSERT_TRUE(fs::is_symlink(link));
  const fs::path firstLog = fs::read_symlink(link);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::vector<std::string> before = h.datedLogs();
    const Manifest host = hostManifest(h);
    RunResult refused = h.setup(c.args);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(manifestDiff(host, hostManifest(h)), "") << "a refused run changed the host";
    EXPECT_EQ(fs::read_symlink(link), firstLog) << "the link was moved";
    const std::vector<std::string> after = h.datedLogs();
    for (const std::string& name : before) {
      EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name << " was deleted";
    }
    // The refused run's own log: the newest dated file, complete.
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string own;
    for (const std::string& name : after) {
      if (std::find(before.begin(), before.end(), name) == before.end()) own = readText(h.host("/tmp/" + name));
    }
    EXPECT_EQ(checkLog(own), "");
    const std::vector<std::string> messages = logMessages(own);
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.start), messages.end()) << own;
    EXPECT_EQ(logMessages(own, "error"),
              std::vector<std::string>{"Could not take the setup lock, setup cannot continue: /run/qv6-setup.lock: "
                                       "another setup run is in progress"});
  }
  fs::remove(h.host("/run/qv6-standins/marlod.svc-install.pause"));
  RunResult r = first.get();
  EXPECT_EQ(r.status, 0) << r.out;
  expectInstalledHost(h);
  EXPECT_EQ(fs::read_symlink(link), firstLog);
  const std::string log = h.log();
  EXPECT_EQ(checkLog(log), "");
  const std::vector<std::string> info = logMessages(log, "info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "Installer log file: /tmp/qv6-setup.log");
  EXPECT_EQ(info.back(), "Post-install tasks completed") << log;
  EXPECT_EQ(logMessages(log, "error"), std::vector<std::string>{}) << "a refused run wrote into it";
}

// A local user cannot get root's log: files of another user at the dated
// names of the next seconds, open to all, receive nothing, and the run logs
// into a file of its own.
TEST_F(ConsoleAndLogTest, AFilePlantedAtTheDatedNameReceivesNothing) {
  Host h;
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> planted;
  std::string command = "umask 0; ";
  for (int s = 0; s < 20; ++s) {
    const std::string name = fmt::format("qv6-setup.{:%Y-%m-%dT%H-%M-%S}.log",
                                         std::chrono::floor<std::chrono::seconds>(now + std::chrono::seconds(s)));
    planted.push_back(name);
    command += fmt::format(": > /tmp/{}; ", name);
  }
  // Made by the unprivileged user inside the sandbox's sticky /tmp.
  RunResult plant = h.sandbox().run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command});
  ASSERT_EQ(plant.status, 0) << plant.err;
  struct stat st {};
  ASSERT_EQ(::stat(h.host("/tmp/" + planted.front()).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(st.st_mode & 0777, 0666u);

  RunResult r = h.setup({"install"});
  EXPECT_EQ(r.status, 0) << r.out;
  expectInstalledHost(h);
  for (const std::string& name : planted) {
    const std::string path = h.host("/tmp/" + name);
    // The clean-up may delete it; it never writes into it.
    if (fs::exists(path)) {
      EXPECT_EQ(fs::file_size(path), 0u) << name;
    }
  }
  const fs::path own = fs::read_symlink(h.host("/tmp/qv6-setup.log"));
  EXPECT_EQ(std::find(planted.begin(), planted.end(), own.string()), planted.end()) << own;
  ASSERT_EQ(::stat(h.host("/tmp/" + own.string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string log = h.log();
  EXPECT_EQ(checkLog(log), "");
  EXPECT_EQ(logMessages(log, "info").back(), "Post-install tasks completed");
}

// A log folder that cannot be used: one warning line on standard error naming
// the folder and the reason; the run itself succeeds.
TEST_F(ConsoleAndLogTest, AnUnusableLogFolderWarnsOnceAndTheRunGoesOn) {
  struct Case {
    const char* what;
    const char* prepare;  // shell commands inside the namespace
    std::string folder;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", ":", "/tmp/missing", "no such file or directory"},
      {"a file", ": > /tmp/afile", "/tmp/afile", "not a directory"},
      {"read-only", "mkdir /tmp/ro && mount -t tmpfs -o ro tmpfs /tmp/ro", "/tmp/ro", "read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    RunResult r = h.sandbox().run({"/bin/sh", "-c", std::string(c.prepare) + " && exec \"$0\" install",
                                   h.sandbox().exe()},
                                  {.env = {{"NO_COLOR", "1"}, {"TMPDIR", c.folder}}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "Warning: the installer log cannot be written in " + c.folder + ": " + c.reason + "\n");
    EXPECT_TRUE(contains(r.out, "Success! The setup process will now continue in your browser:")) << r.out;
    expectInstalledHost(h);
    EXPECT_FALSE(fs::exists(h.host("/tmp/qv6-setup.log")));
  }
}

}  // namespace
}  // namespace qv6::e2e
