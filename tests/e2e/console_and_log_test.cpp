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

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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
    RunResult r = h.setup({"install"});
    EXPECT_EQ(r.status, 1) << r.out;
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
    const std::string bin = h.sandbox().root() + "/bin";
    fs::rename(bin + "/systemctl", bin + "/systemctl.real");
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\n"
                                      << "env | grep -c '^QV6SETUP_DBPASS=' >> /tmp/systemctl-env\n"
                                      << "exec " << bin << "/systemctl.real \"$@\"\n";
    fs::permissions(bin + "/systemctl", fs::perms(0755));
    if (c.fails) {
      h.standinFault("marlod.svc-install.stdout",
                     "usage: marlod svc install -s qv6-marlodb -a tellurix -p " + password + " -i (pw=" + password +
                         ")\n");
      h.standinFault("marlod.svc-install.exit", "2");
    } else {
      h.standinFault("marlod.svc-install.pause");
    }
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
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      expectInstalledHost(h);
    }
  }
}

}  // namespace
}  // namespace qv6::e2e
