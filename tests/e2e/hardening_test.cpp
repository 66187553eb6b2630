// Runs under faults and hostile conditions: concurrent runs, full disks,
// planted links.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/host.h"
#include "e2e/manifest.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
  Host host;
};

// Polls until `path` exists (host side); false after `limit`.
bool waitForPath(const std::string& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// While one installation holds the lock, a second `install` and an
// `uninstall` refuse at once and change nothing; the first then finishes.
TEST_F(HardeningTest, OneRunAtATime) {
  const std::string pause = host.host("/run/qv6-standins/marlod.svc-install.pause");
  host.standinFault("marlod.svc-install.pause");
  auto first = std::async(std::launch::async, [this] { return host.setup({"install"}); });
  ASSERT_TRUE(waitForPath(host.host("/opt/Tellurix/ServerV6/bin/qv6-wrk"), 60s));
  std::this_thread::sleep_for(200ms);  // the copy has ended; the run waits in svc-install

  const std::string refusal =
      ":: Could not take the setup lock, setup cannot continue: /run/qv6-setup.lock: another setup run is in "
      "progress";
  RunResult second = host.setup({"install"});
  EXPECT_EQ(second.status, 1);
  std::vector<std::string> seen = transcript(second.out);
  EXPECT_EQ(seen, (std::vector<std::string>{"Quorvane v6.2.60 (linux-amd64) Installer", refusal})) << second.out;

  RunResult removal = host.setup({"uninstall", "-s"});
  EXPECT_EQ(removal.status, 1);
  seen = transcript(removal.out);
  EXPECT_EQ(seen, (std::vector<std::string>{"Quorvane v6.2.60 (linux-amd64) Uninstaller", refusal})) << removal.out;
  EXPECT_TRUE(fs::exists(host.host("/opt/Tellurix/ServerV6/bin/qv6-wrk")));

  fs::remove(pause);
  RunResult r = first.get();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(host.host("/opt/Tellurix/ServerV6/bin/qv6-webrest")));
  EXPECT_TRUE(fs::is_regular_file(host.host("/run/qv6-setup.lock")));
}

// Whatever is planted at the lock's name is refused by name, not followed;
// a file held at the old, world-writable place blocks nothing.
TEST_F(HardeningTest, WhatIsPlantedAtTheLockNameIsRefusedByName) {
  struct Case {
    const char* what;
    std::function<void(const Host&)> plant;
    std::string refusal;  // empty: the run succeeds
  };
  const std::string prefix = ":: Could not take the setup lock, setup cannot continue: /run/qv6-setup.lock: ";
  const Case cases[] = {
      {"a link", [](const Host& h) { fs::create_symlink("/tmp/lock-target", h.host("/run/qv6-setup.lock")); },
       prefix + "a symbolic link is in the lock's place, not a regular file; remove it"},
      {"a folder", [](const Host& h) { fs::create_directory(h.host("/run/qv6-setup.lock")); },
       prefix + "a folder is in the lock's place, not a regular file; remove it"},
      {"a FIFO", [](const Host& h) { ASSERT_EQ(::mkfifo(h.host("/run/qv6-setup.lock").c_str(), 0666), 0); },
       prefix + "a FIFO is in the lock's place, not a regular file; remove it"},
      {"a file of another user", [](const Host& h) {
         std::ofstream(h.host("/run/qv6-setup.lock")) << "";
         ASSERT_EQ(::chown(h.host("/run/qv6-setup.lock").c_str(), 65534, 65534), 0);
       },
       prefix + "owned by user 65534, not by the user running setup; remove it"},
      {"a held file at the old place", [](const Host&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    c.plant(h);
    // A local user's file at /run/lock/qv6-setup.lock, held with a shared lock.
    const std::string old = h.host("/run/lock/qv6-setup.lock");
    std::ofstream(old) << "";
    ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
    const int held = ::open(old.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    const Manifest before = hostManifest(h);
    RunResult r = h.setup({"install"});
    ::close(held);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(fs::is_regular_file(h.host("/run/qv6-setup.lock")));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(transcript(r.out).back(), c.refusal) << r.out;
    // The refused run's own log (the link is not moved to it).
    const std::vector<std::string> logs = h.datedLogs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = readText(h.host("/tmp/" + logs.front()));
    EXPECT_EQ(logMessages(log, "error"), std::vector<std::string>{c.refusal.substr(3)}) << log;
    EXPECT_FALSE(fs::exists(h.host("/tmp/lock-target")));
    EXPECT_EQ(manifestDiff(before, hostManifest(h)), "") << "a refused run changed the host";
  }
}

// /opt smaller than the payload: the copy step fails with the system's text,
// the rollback removes what was copied and the units, exit 1.
TEST_F(HardeningTest, AFullDiskFailsTheCopyAndRollsBack) {
  // The listing of /opt is taken inside the namespace, where the tmpfs lives.
  RunResult r = host.sandbox().run(
      {"/bin/sh", "-c", "\"$0\" install; status=$?; find /opt > /tmp/opt-after; exit $status", host.sandbox().exe()},
      {.env = {{"NO_COLOR", "1"}}, .optTmpfsSize = "256k"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> seen = transcript(r.out);
  ASSERT_GE(seen.size(), 3u) << r.out;
  EXPECT_NE(seen[seen.size() - 3].find("no space left on device"), std::string::npos) << r.out;
  EXPECT_EQ(seen[seen.size() - 2], ":: Rolling back installation...DONE");
  EXPECT_EQ(seen.back(), "Quorvane installation failed");
  std::ifstream listing(host.host("/tmp/opt-after"));
  std::string left((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "/opt\n/opt/Tellurix\n") << "only the vendor folder may stay";
  EXPECT_EQ(host.enabledUnits(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(host.host("/etc/systemd/system/qv6-webrest.service")));
  EXPECT_FALSE(fs::exists(host.host("/usr/bin/qv6-setup")));
  EXPECT_NE(host.log().find("no space left on device"), std::string::npos);
}

// What a run may not change: every entry of the sandbox outside the paths
// the program owns, by path, with its type, mode, owner and content (a
// link's target).
using Manifest = std::map<std::string, std::string>;

Manifest manifestOutsideAllowed(const Host& h) {
  const std::string root = h.sandbox().root();
  auto allowed = [&](const std::string& rel) {
    for (const char* prefix : {"/opt/Tellurix/ServerV6", "/units", "/run", "/usrbin.work", "/home", "/varlib/qv6-setup"}) {
      if (rel == prefix || rel.starts_with(std::string(prefix) + "/")) return true;
    }
    return rel == "/opt/Tellurix" || rel == "/usrbin/qv6-setup" || rel.starts_with("/tmp/qv6-setup.") ||
           rel.starts_with("/usrbin/qv6-setup.new-");
  };
  Manifest out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    const std::string rel = path.substr(root.size());
    if (allowed(rel)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    std::string entry = describeEntry(path);
    if (!entry.empty()) out[rel] = std::move(entry);
  }
  return out;
}

// Victims outside the allowed paths, each a link target below.
void makeVictims(const Host& h) {
  const std::string v = h.sandbox().root() + "/victims";
  fs::create_directories(v + "/roots");
  for (const char* name : {"log", "exe", "config", "marlod", "roots/index.html"}) {
    std::ofstream(v + "/" + name) << "precious " << name;
    ::chmod((v + "/" + name).c_str(), 0640);
  }
}

// SIGTERM, SIGINT or SIGHUP during each fatal step of a new installation:
// the step fails (with the killed program's text, or "interrupted by SIG…"
// where the step ignores the program's end, polls or runs no program), the
// rollback runs, exit 1, a clean host. A step is held where the signal is
// sent: a program it runs is paused (its call record shows it has started);
// a step that runs no program is held by strace, which delays the setup
// program's own calls of one kind by a second each (its log line shows the
// step has begun).
TEST_F(HardeningTest, ASignalDuringANewInstallationRollsBack) {
  enum class Hold { Standin, Systemctl, Strace };
  struct Case {
    Hold how;
    const char* hold;     // the pause file, or the system calls strace delays
    const char* started;  // in the call record, or (strace) in the log, once the step is held
    const char* failed;   // the step's detail line, before the reason
    bool killed;          // the reason is the killed program's, not the interruption
    int signal;
    std::vector<std::string> flags;
    // Where the operation stops on its own, the start of the Error log line
    // it writes with the same reason before the step's line.
    const char* stoppedIn = nullptr;
  };
  // All five values: the product is initialised from the backup file.
  const std::vector<std::string> backup = {"--bakfile", "/tmp/backup.qvbak", "--nodename", "node-1",
                                           "--saname",  "admin",             "--sapass",   "s3cret",
                                           "--saemail", "a@example.com"};
  const Case cases[] = {
      {Hold::Strace, "mkdir", "Creating folder /opt/Tellurix/ServerV6/data", "Error creating config folder:", false,
       SIGHUP},
      {Hold::Strace, "mkdir", "Creating folder /opt/Tellurix/ServerV6/bin", "Error creating bin folder:", false,
       SIGTERM},
      // The copy makes the web roots' folders on the setup program's own
      // thread, each held for a second; the signal comes while the first is
      // made, and the file copies stop at their first chunk.
      {Hold::Strace, "mkdir", "Copying files to destination folders...", "Error copying files:", false, SIGINT, {},
       "Error copying "},
      {Hold::Standin, "marlod.svc-install.pause", R"("command":"svc-install")", "Error installing MarloDB service:",
       true, SIGHUP},
      {Hold::Standin, "marlod.makeclientcert.pause", R"("command":"makeclientcert")",
       "Error creating certificate and/or key:", true, SIGTERM},
      {Hold::Systemctl, "enable@qv6-marlodb.service.pause", "enable qv6-marlodb", "Error starting MarloDB service:",
       true, SIGINT},
      {Hold::Systemctl, "start@qv6-marlodb.service.pause", "start qv6-marlodb", "Error starting MarloDB service:",
       true, SIGHUP},
      {Hold::Systemctl, "is-active@qv6-marlodb.service.pause", "is-active qv6-marlodb",
       "Error starting MarloDB service:", false, SIGTERM},
      {Hold::Standin, "qv6-webrest.genssc.pause", R"("command":"genssc")", "Error generating setup security code:",
       true, SIGINT},
      {Hold::Standin, "qv6-webrest.initfrombak.pause", R"("command":"initfrombak")",
       "Error initializing Quorvane from backup:", true, SIGHUP, backup},
      // The unit file is written just before; the reload's end is not
      // looked at, so the step fails on the interruption.
      {Hold::Systemctl, "daemon-reload.pause", "daemon-reload", "Error installing Web/REST service:", false, SIGTERM},
      {Hold::Systemctl, "enable@qv6-webrest.service.pause", "enable qv6-webrest", "Error installing Web/REST service:",
       true, SIGINT},
      {Hold::Systemctl, "start@qv6-webrest.service.pause", "start qv6-webrest", "Error starting Web/REST service:",
       true, SIGHUP},
      {Hold::Systemctl, "is-active@qv6-webrest.service.pause", "is-active qv6-webrest",
       "Error starting Web/REST service:", false, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold + std::string(" ") + c.started);
    Host h;
    if (c.how == Hold::Standin) h.standinFault(c.hold);
    if (c.how == Hold::Systemctl) h.systemctlFault(c.hold);
    if (!c.flags.empty()) std::ofstream(h.host("/tmp/backup.qvbak")) << "backup";
    // The shell leaves its process ID, which the setup program takes over.
    std::string command = "echo $$ > /tmp/setup.pid; exec \"$0\" install";
    for (const std::string& flag : c.flags) command += " " + flag;
    std::vector<std::string> argv = {"/bin/sh", "-c", command, h.sandbox().exe()};
    if (c.how == Hold::Strace) {
      ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is needed to hold a step that runs no program";
      // Without -f only the setup program's own calls are delayed, not those
      // of the programs it runs.
      argv.insert(argv.begin(), {"/usr/bin/strace", "-o", "/dev/null", "-e", fmt::format("trace={}", c.hold), "-e",
                                 fmt::format("inject={}:delay_exit=1000000", c.hold)});
    }
    const std::string pidFile = h.host("/tmp/setup.pid");
    auto run = std::async(std::launch::async,
                          [&h, &argv] { return h.sandbox().run(argv, {.env = {{"NO_COLOR", "1"}}}); });
    ASSERT_TRUE(waitForPath(pidFile, 60s));
    auto held = [&] {
      if (c.how == Hold::Strace) return h.log().find(c.started) != std::string::npos;
      for (const std::string& call : c.how == Hold::Systemctl ? h.systemctlCalls() : h.standinCalls()) {
        if (call.find(c.started) != std::string::npos) return true;
      }
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(held()) << "never reached: " << c.started;
    // A paused program records its call as soon as it runs, which on a busy
    // machine can be before the setup program has noted which child it
    // waits for; a signal in that gap would not reach the child.
    if (c.how != Hold::Strace) std::this_thread::sleep_for(200ms);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    RunResult r = run.get();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> seen = transcript(r.out);
    ASSERT_GE(seen.size(), 3u) << r.out;
    const std::string reason =
        c.killed ? "signal: terminated" : fmt::format("interrupted by SIG{}", ::sigabbrev_np(c.signal));
    EXPECT_EQ(seen[seen.size() - 3], fmt::format("!! {} {}", c.failed, reason)) << r.out;
    if (c.stoppedIn != nullptr) {
      const std::vector<std::string> errors = logMessages(h.log(), "error");
      const bool stopped = std::any_of(errors.begin(), errors.end(), [&](const std::string& m) {
        return m.starts_with(c.stoppedIn) && !m.starts_with(c.failed) && m.ends_with(": " + reason);
      });
      EXPECT_TRUE(stopped) << "no Error line of the stopped operation in the log:\n" << h.log();
    }
    EXPECT_EQ(seen[seen.size() - 2], ":: Rolling back installation...DONE") << r.out;
    EXPECT_EQ(seen.back(), "Quorvane installation failed");
    EXPECT_FALSE(fs::exists(h.host("/opt/Tellurix/ServerV6")));
    EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-webrest.service")));
    EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-marlodb.service")));
    EXPECT_EQ(h.enabledUnits(), std::vector<std::string>{});
    EXPECT_EQ(h.activeUnits(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(h.host("/usr/bin/qv6-setup")));
  }
}

// During a maintenance or a removal a signal is held until the step in
// progress has ended; the run then stops with one line naming that step.
TEST_F(HardeningTest, ASignalDuringMaintenanceOrRemovalStopsAfterTheStep) {
  struct Case {
    std::vector<std::string> args;
    std::string lastLine;
  };
  const Case cases[] = {
      {{"install", "-u"}, ":: Interrupted by SIGTERM after: Stopping Web/REST service, setup stops"},
      {{"uninstall", "-s"}, ":: Interrupted by SIGTERM after: Stopping and removing Web/REST service, setup stops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    const std::string pause = h.host("/run/qv6-systemctl-double/control/stop@qv6-webrest.service.pause");
    h.systemctlFault("stop@qv6-webrest.service.pause");
    const std::string pidFile = h.host("/tmp/setup.pid");
    std::string command = "\"$0\"";
    for (const std::string& arg : c.args) command += " " + arg;
    command += " & echo $! > /tmp/setup.pid; wait $!";
    auto run = std::async(std::launch::async, [&h, &command] {
      return h.sandbox().run({"/bin/sh", "-c", command, h.sandbox().exe()}, {.env = {{"NO_COLOR", "1"}}});
    });
    ASSERT_TRUE(waitForPath(pidFile, 60s));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto stopping = [&h] {
      for (const std::string& call : h.systemctlCalls()) {
        if (call.find("stop qv6-webrest") != std::string::npos) return true;
      }
      return false;
    };
    while (!stopping() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    fs::remove(pause);  // the step ends normally
    RunResult r = run.get();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(transcript(r.out).back(), c.lastLine) << r.out;
    EXPECT_NE(h.log().find(c.lastLine.substr(3)), std::string::npos);
    EXPECT_TRUE(fs::exists(h.host("/opt/Tellurix/ServerV6/bin/marlod"))) << "the later steps did not run";
    EXPECT_EQ(h.activeUnits(), std::vector<std::string>{"qv6-marlodb.service"}) << "the database was left running";
  }
}

// Links planted where the program writes: nothing outside the allowed paths
// is written, chmodded or deleted.
TEST_F(HardeningTest, PlantedLinksWriteNothingOutsideTheAllowedPaths) {
  makeVictims(host);
  const std::string v = host.sandbox().root() + "/victims";
  // The dated log names of the next seconds, the log link and the uninstaller.
  auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 20; ++s) {
    const std::string name = fmt::format("qv6-setup.{:%Y-%m-%dT%H-%M-%S}.log",
                                         std::chrono::floor<std::chrono::seconds>(now + std::chrono::seconds(s)));
    fs::create_symlink(v + "/log", host.host("/tmp/" + name));
  }
  fs::create_symlink(v + "/log", host.host("/tmp/qv6-setup.log"));
  fs::create_symlink(v + "/exe", host.host("/usr/bin/qv6-setup"));
  const Manifest before = manifestOutsideAllowed(host);

  RunResult r = host.setup({"install"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(manifestOutsideAllowed(host), before);
  EXPECT_FALSE(fs::is_symlink(host.host("/usr/bin/qv6-setup")));

  // Before an update: the web roots folder a link, a link inside another web
  // roots folder, the database configuration and a program links.
  const std::string data = host.host("/opt/Tellurix/ServerV6/data");
  fs::remove_all(data + "/roots");
  fs::create_symlink(v + "/roots", data + "/roots");
  fs::remove(data + "/marlod.toml");
  fs::create_symlink(v + "/config", data + "/marlod.toml");
  const std::string marlod = host.host("/opt/Tellurix/ServerV6/bin/marlod");
  fs::remove(marlod);
  fs::create_symlink(v + "/marlod", marlod);

  // The new files are staged and exchanged whole with the installed
  // entries: a link in an entry's place is moved aside with the replaced
  // tree, never followed; the configuration an update keeps stays as it is.
  r = host.setup({"install", "-u"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(manifestOutsideAllowed(host), before);
  EXPECT_TRUE(fs::is_directory(data + "/roots") && !fs::is_symlink(data + "/roots"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marlod)));
  EXPECT_TRUE(fs::is_symlink(host.host("/opt/Tellurix/ServerV6/.qv6-previous/bin/marlod")));
  EXPECT_TRUE(fs::is_symlink(data + "/marlod.toml"));

  // A repair replaces the configuration the same way.
  fs::create_symlink(v + "/roots/index.html", data + "/roots/planted");
  r = host.setup({"install", "-r"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(manifestOutsideAllowed(host), before);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data + "/marlod.toml")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/roots/planted")));

  r = host.setup({"uninstall", "-s"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(manifestOutsideAllowed(host), before);
}

}  // namespace
}  // namespace qv6::e2e
