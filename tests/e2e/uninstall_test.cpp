// Removal: the question, the silent mode, hosts with and without the
// product.
#include <filesystem>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the uninstaller in sandboxed hosts and compares its output, its log and what is left on the
// host. The interactive tests cover the question: a single key, no terminal, or a signal while it
// waits. The others pass -s or --silent, which goes straight to the removal. Tests that need the
// product call installProduct() or install by themselves first; the rest run on an empty host,
// where a removal also ends with exit status 0. These lines open the output whenever the question
// is asked, and NoTerminalMeansNo compares them in full.
const std::vector<std::string> kWarning = {
    "Quorvane v6.2.60 (linux-amd64) Uninstaller",
    "** PLEASE READ CAREFULLY **",
    "This will uninstall Quorvane from your system,",
    "including its configuration and back-end database.",
    "This operation cannot be undone.",
};

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
  void installProduct() {
    RunResult r = host.setup({"install"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  Host host;
};

// The question reads one key from the terminal; only y or Y goes on.
TEST_F(UninstallTest, TheQuestionTakesOneKeyFromTheTerminal) {
  // Just the first key decides, so "yes" counts as y and "no" as n. "\x03" is what Ctrl-C sends:
  // it has to arrive as an ordinary key that means no and end in exit status 0, not in a death by
  // signal.
  struct Case {
    std::string keys;
    bool yes;
  };
  for (const Case& c : std::vector<Case>{{"y", true}, {"Y", true}, {"n", false}, {"\r", false}, {" ", false},
                                         {"yes", true}, {"no", false}, {"\x03", false}}) {
    SCOPED_TRACE("keys " + c.keys);
    // A fresh host without the product is enough, since the removal prints its steps there too and
    // their presence tells which way the answer went.
    Host h;
    RunResult r = h.setup({"uninstall"}, {.terminal = true, .waitFor = "[y/N] ", .keys = c.keys, .timeout = std::chrono::seconds(10)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Are you sure you want to continue? [y/N] \r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Uninstallation aborted.") != std::string::npos, !c.yes) << r.out;
    EXPECT_EQ(r.out.find("Removing files and folders") != std::string::npos, c.yes) << r.out;
    // The key is not echoed.
    if (std::isalpha(static_cast<unsigned char>(c.keys[0]))) {
      EXPECT_EQ(r.out.find("[y/N] " + c.keys.substr(0, 1)), std::string::npos);
    }
  }
}

TEST_F(UninstallTest, NoTerminalMeansNo) {
  installProduct();
  RunResult r = host.setup({"uninstall"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> expected = kWarning;
  expected.push_back("Are you sure you want to continue? [y/N] ");
  expected.push_back("Uninstallation aborted.");
  // The full output is compared, so not a single removal step may appear between the question and
  // the abort.
  EXPECT_EQ(lines(r.out), expected);
  EXPECT_TRUE(fs::exists(host.host("/opt/Tellurix/ServerV6/bin/marlod")));
  EXPECT_TRUE(fs::exists(host.host("/etc/systemd/system/qv6-webrest.service")));
}

// A stop signal while the question waits: the terminal gets its own settings
// back before the signal ends the program, and nothing is removed.
TEST_F(UninstallTest, AStopSignalAtTheQuestionRestoresTheTerminal) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    // The shell stays in front, so it can show the terminal's settings
    // after the program has ended.
    const std::string script =
        "echo $$ > /tmp/shell.pid; \"$0\" uninstall; echo \"status=$?\"; stty -a";
    // The run blocks until the script ends, so it gets its own thread while this one finds the
    // program and signals it. The arguments after the script become $0, which is how the script
    // starts the setup program. If an ASSERT leaves early, the future's destructor still waits for
    // the run, so the captured locals outlive it.
    auto run = std::async(std::launch::async, [&] {
      return h.sandbox().run({"/bin/sh", "-c", script, h.sandbox().exe()},
                             {.env = {{"NO_COLOR", "1"}}, .terminal = true, .timeout = std::chrono::seconds(60)});
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The log is the sign that the program has reached the question; the output is not available
    // before the run ends.
    auto asking = [&] { return h.log().find("Asking user for confirmation") != std::string::npos; };
    while (!asking() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(asking());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the terminal is in raw mode by now
    pid_t shell = 0;
    std::ifstream(h.host("/tmp/shell.pid")) >> shell;
    pid_t program = 0;
    // The kernel lists the shell's child processes here, and while the question waits the setup
    // program is the one the shell is waiting for.
    std::ifstream(fmt::format("/proc/{}/task/{}/children", shell, shell)) >> program;
    // The pid stays 0 if nothing could be read, and kill() with 0 would signal the test's own
    // process group.
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, signal), 0);
    RunResult r = run.get();
    // A shell reports a child ended by signal n as 128 + n: 130 for SIGINT, 143 for SIGTERM and
    // 129 for SIGHUP. A program that caught the signal and exited normally with 0 would fail here.
    EXPECT_NE(r.out.find(fmt::format("status={}", 128 + signal)), std::string::npos) << r.out;
    // stty marks a setting that is off with a leading minus. Asking for a space, a semicolon or
    // the start of the text before the word keeps "-icanon" from matching, and the same bounds
    // keep "-echo" and "echoe" from passing as echo.
    static const std::regex kCanonical(R"((^|[\s;])icanon([\s;]|$))");
    static const std::regex kEcho(R"((^|[\s;])echo([\s;]|$))");
    const std::string settings = r.out.substr(r.out.find("status="));
    EXPECT_TRUE(std::regex_search(settings, kCanonical)) << settings;
    EXPECT_TRUE(std::regex_search(settings, kEcho)) << settings;
    EXPECT_TRUE(fs::exists(h.host("/opt/Tellurix/ServerV6/bin/marlod")));
    EXPECT_TRUE(fs::exists(h.host("/etc/systemd/system/qv6-webrest.service")));
  }
}

TEST_F(UninstallTest, SilentRemovalOfAnInstallation) {
  installProduct();
  // Added in the order b, a, while the expected output removes a before b. The workers go first,
  // then Web/REST, and the database last.
  host.addWorker("qv6-wrk-b.service", false);
  host.addWorker("qv6-wrk-a.service", true);
  RunResult r = host.setup({"uninstall", "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "Quorvane v6.2.60 (linux-amd64) Uninstaller",
                              ":: Stopping and removing worker service `qv6-wrk-a.service`... DONE",
                              ":: Stopping and removing worker service `qv6-wrk-b.service`... DONE",
                              ":: Stopping and removing Web/REST service... DONE",
                              ":: Stopping and removing MarloDB service... DONE",
                              ":: Performing post-uninstall tasks... DONE",
                              ":: Removing files and folders... DONE",
                              "Uninstallation completed successfully.",
                          }));
  EXPECT_FALSE(fs::exists(host.host("/opt/Tellurix/ServerV6")));
  for (const char* unit : {"qv6-webrest.service", "qv6-marlodb.service", "qv6-wrk-a.service", "qv6-wrk-b.service"}) {
    EXPECT_FALSE(fs::exists(host.host(std::string("/etc/systemd/system/") + unit))) << unit;
  }
  EXPECT_EQ(host.activeUnits(), std::vector<std::string>{});
  // The uninstaller leaves the installed setup program itself in place.
  EXPECT_TRUE(fs::exists(host.host("/usr/bin/qv6-setup")));

  // A second removal meets a host without the product.
  RunResult again = host.setup({"uninstall", "-s"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(lines(again.out), (std::vector<std::string>{
                                  "Quorvane v6.2.60 (linux-amd64) Uninstaller",
                                  ":: Stopping and removing Web/REST service... ERROR",
                                  "!! Error stopping Web/REST service: exit status 5",
                                  ":: Stopping and removing MarloDB service... ERROR",
                                  "!! Error stopping MarloDB service: exit status 5",
                                  ":: Performing post-uninstall tasks... DONE",
                                  ":: Removing files and folders... DONE",
                                  "Uninstallation completed with errors.",
                              }));
}

TEST_F(UninstallTest, ALinkPlantedInTheTreeIsRemovedNotFollowed) {
  installProduct();
  const std::string outside = host.host("/run/outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep.txt") << "keep";
  // The link holds the path as the program sees it, while `outside` is the same folder as this
  // process sees it.
  fs::create_directory_symlink("/run/outside", host.host("/opt/Tellurix/ServerV6/data/roots/planted"));
  RunResult r = host.setup({"uninstall", "--silent"});
  EXPECT_EQ(r.status, 0) << r.out;
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host.host("/opt/Tellurix/ServerV6"))));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(UninstallTest, LogLevelsAndDestinations) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string levelName;
  };
  // A number without a level name, such as 7, shows as UNKNOWN, and text that is no number falls
  // back to INFO, but 256 gives TRACE. In the last row "true" does not send the log to standard
  // output as "1" does below: the lines are still read from the log file.
  for (const Case& c : std::vector<Case>{{{}, "INFO"},
                                         {{{"QV6SETUP_LOGLEVEL", "1"}}, "DEBUG"},
                                         {{{"QV6SETUP_LOGLEVEL", "7"}}, "UNKNOWN"},
                                         {{{"QV6SETUP_LOGLEVEL", "256"}}, "TRACE"},
                                         {{{"QV6SETUP_LOGLEVEL", "abc"}}, "INFO"},
                                         {{{"QV6SETUP_LOGTOSTDOUT", "true"}}, "INFO"}}) {
    SCOPED_TRACE(c.levelName);
    Host h;
    RunResult r = h.setup({"uninstall", "-s"}, {.env = c.env});
    EXPECT_EQ(r.status, 0);
    auto info = logMessages(h.log(), "info");
    ASSERT_GE(info.size(), 3u) << h.log();
    EXPECT_EQ(info[0], "Installer log file: /tmp/qv6-setup.log");
    EXPECT_EQ(info[1], "Installer log level: " + c.levelName);
    EXPECT_EQ(info[2], "Starting uninstaller");
  }

  Host toStdout;
  RunResult r = toStdout.setup({"uninstall", "-s"}, {.env = {{"QV6SETUP_LOGTOSTDOUT", "1"}}});
  EXPECT_TRUE(fs::is_empty(toStdout.host("/tmp")));
  // The pattern covers the whole first line: a grey timestamp with milliseconds, a green INF, a
  // cyan > and the message. Nothing follows "Installer log file: " because no file is in use.
  static const std::regex kFirst("^\x1b\\[90m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\x1b\\[0m \x1b\\[32mINF\x1b\\[0m "
                                 "\x1b\\[36m>\x1b\\[0m\x1b\\[0m Installer log file: $");
  EXPECT_TRUE(std::regex_match(lines(r.out).at(0), kFirst)) << r.out;

  Host quiet;
  // At level 4 a successful installation must not even create the log file, let alone write to it.
  r = quiet.setup({"install"}, {.env = {{"QV6SETUP_LOGLEVEL", "4"}}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_empty(quiet.host("/tmp")));
}

}  // namespace
}  // namespace qv6::e2e
