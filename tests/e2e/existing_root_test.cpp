// A new installation on a host that already holds something at the
// installation root or a trace of an installation: refused before anything
// changes, or rolled back without losing anything that was there before.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "e2e/host.h"
#include "e2e/manifest.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRoot = "/opt/Tellurix/ServerV6";
const std::vector<std::string> kRolledBack = {":: Rolling back installation...DONE", "Quorvane installation failed"};

std::vector<std::string> refusal(const std::string& found) {
  return {":: Setup has found an installation on this host, setup cannot continue as a new installation",
          "!! Found: " + found,
          "!! Please run \"qv6-setup install --repair\" to repair it, or \"qv6-setup uninstall\" to remove it"};
}

std::vector<std::string> rolledBack(const std::string& failure) {
  return {failure, kRolledBack[0], kRolledBack[1]};
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// A program running from `path` (a copy of sleep), ended when the holder goes.
struct RunningProgram {
  pid_t pid = -1;
  void start(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), "marlod", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningProgram() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class ExistingRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

// Each case arranges the host, runs `install` and checks the last console
// lines, the log, and that the host afterwards holds exactly what it held
// before: nothing lost, nothing of the run left.
TEST_F(ExistingRootTest, ANewInstallationRemovesOnlyWhatItMade) {
  struct Case {
    const char* name;
    std::function<void(const Host&, RunningProgram&)> arrange;
    std::vector<std::string> tail;  // a line ending in "*" gives only its beginning
    std::string errorLine;          // an Error line of the log ("" for none to check)
    bool refused = false;           // nothing ran: no systemctl call, no installed program
    // Shell commands run in the namespace before the program, and what
    // `find` lists at the root there afterwards (one path per line, then
    // "mounted" when a file system is still mounted at the root).
    std::string inside = {};
    std::string insideAfter = {};
  };
  const std::string foundUnits =
      "/etc/systemd/system/qv6-marlodb.service, /etc/systemd/system/qv6-webrest.service";
  const std::vector<Case> cases = {
      {"an installation whose Web/REST program is missing",
       [](const Host& h, RunningProgram&) {
         ASSERT_EQ(h.setup({"install"}).status, 0);
         fs::remove(h.host(kRoot + "/bin/qv6-webrest"));
       },
       refusal(foundUnits + ", " + kRoot + "/data/db (not an empty folder)"),
       "Found an installation on this host, setup cannot continue as a new installation: " + foundUnits + ", " +
           kRoot + "/data/db (not an empty folder)",
       true},
      {"a database and notes at the root, no units",
       [](const Host& h, RunningProgram&) {
         writeFile(h.host(kRoot + "/data/db/precious.db"), "the operator's data");
         writeFile(h.host(kRoot + "/notes.txt"), "notes");
       },
       refusal(kRoot + "/data/db (not an empty folder)"), "", true},
      {"a worker unit left behind",
       [](const Host& h, RunningProgram&) { h.addWorker("qv6-wrk-a.service", false); },
       refusal("/etc/systemd/system/qv6-wrk-a.service"), "", true},
      {"a running database program and both units",
       [](const Host& h, RunningProgram& running) {
         writeFile(h.host("/etc/systemd/system/qv6-marlodb.service"), "[Service]\n");
         writeFile(h.host("/etc/systemd/system/qv6-webrest.service"), "[Service]\n");
         running.start(h.host(kRoot + "/bin/marlod"));
       },
       refusal(foundUnits), "", true},
      {"notes at the root, genssc fails",
       [](const Host& h, RunningProgram&) {
         writeFile(h.host(kRoot + "/notes.txt"), "notes");
         h.standinFault("qv6-webrest.genssc.exit", "1");
       },
       rolledBack("!! Error generating setup security code: exit status 1"),
       "Error generating setup security code: exit status 1"},
      {"a plain file at the root",
       [](const Host& h, RunningProgram&) { writeFile(h.host(kRoot), "the operator's file"); },
       rolledBack("!! Error creating config folder: mkdir " + kRoot + ": not a directory"),
       "Error creating config folder: mkdir " + kRoot + ": not a directory"},
      {"a running database program at the root, no units",
       [](const Host& h, RunningProgram& running) {
         writeFile(h.host(kRoot + "/data/keep.txt"), "keep");
         running.start(h.host(kRoot + "/bin/marlod"));
       },
       rolledBack("!! Error copying files: open " + kRoot + "/bin/marlod: text file busy"),
       "Error copying files: open " + kRoot + "/bin/marlod: text file busy"},
      {"a file system mounted at the root, genssc fails",
       [](const Host& h, RunningProgram&) {
         fs::create_directories(h.host(kRoot));
         h.standinFault("qv6-webrest.genssc.exit", "1");
       },
       rolledBack("!! Error generating setup security code: exit status 1"),
       "Error generating setup security code: exit status 1", false,
       "mount -t tmpfs -o mode=0755,size=64m qv6-root " + kRoot + " && mkdir " + kRoot + "/data && echo notes > " +
           kRoot + "/notes.txt",
       kRoot + "\n" + kRoot + "/data\n" + kRoot + "/notes.txt\nmounted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    RunningProgram running;
    c.arrange(h, running);
    if (HasFatalFailure()) return;
    const HostManifest before = persistentManifest(h);
    const std::vector<std::string> callsBefore = h.systemctlCalls();
    const std::vector<std::string> enabledBefore = h.enabledUnits();
    const std::vector<std::string> activeBefore = h.activeUnits();
    const std::size_t programCallsBefore = h.standinCalls().size();

    RunResult r;
    if (c.inside.empty()) {
      r = h.setup({"install"});
    } else {
      const std::string script = c.inside + " && { \"$0\" install; status=$?; find " + kRoot +
                                 " | sort > /tmp/inside.txt; mountpoint -q " + kRoot +
                                 " && echo mounted >> /tmp/inside.txt; exit $status; }";
      r = h.sandbox().run({"/bin/sh", "-c", script, h.sandbox().exe()}, {.env = {{"NO_COLOR", "1"}}});
      EXPECT_EQ(readText(h.host("/tmp/inside.txt")), c.insideAfter);
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> seen = transcript(r.out);
    ASSERT_GE(seen.size(), c.tail.size()) << r.out;
    EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<long>(c.tail.size()), seen.end()), c.tail) << r.out;

    EXPECT_EQ(persistentManifest(h), before);
    EXPECT_EQ(h.enabledUnits(), enabledBefore);
    EXPECT_EQ(h.activeUnits(), activeBefore);
    if (c.refused) {
      EXPECT_EQ(h.systemctlCalls(), callsBefore) << "a refused run asks nothing of systemd";
      EXPECT_EQ(h.standinCalls().size(), programCallsBefore) << "a refused run starts no program";
    }
    expectLogIntact(h, c.errorLine);
  }
}

// An empty database folder is no trace of an installation: a new
// installation goes on over it and keeps what else was there.
TEST_F(ExistingRootTest, AnEmptyDataFolderIsNoInstallation) {
  Host h;
  fs::create_directories(h.host(kRoot + "/data/db"));
  writeFile(h.host(kRoot + "/notes.txt"), "notes");
  RunResult r = h.setup({"install"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(":: Setup has determined that this is a new installation"), std::string::npos) << r.out;
  EXPECT_EQ(readText(h.host(kRoot + "/notes.txt")), "notes");
  EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
}

}  // namespace
}  // namespace qv6::e2e
