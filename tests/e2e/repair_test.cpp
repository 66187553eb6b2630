// What an installation's record vouches for, and a repair that brings the
// host back to it: a missing service unit, a changed setup program or unit
// file, modes that do not depend on the umask, a record that cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRoot = "/opt/Tellurix/ServerV6";
const std::string kWebRestUnit = "/etc/systemd/system/qv6-webrest.service";
const std::string kDatabaseUnit = "/etc/systemd/system/qv6-marlodb.service";
const std::string kSetupCopy = "/usr/bin/qv6-setup";
const std::string kRecord = "/var/lib/qv6-setup/installation.json";

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The permission bits of every entry below the installation root (the
// database's own folder left out) and of the files outside it, by path.
std::map<std::string, unsigned> modes(const Host& h) {
  std::map<std::string, unsigned> out;
  auto add = [&](const std::string& inside) {
    struct stat st {};
    if (::lstat(h.host(inside).c_str(), &st) == 0) out[inside] = st.st_mode & 07777;
  };
  const std::string root = h.host(kRoot);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string inside = kRoot + it->path().string().substr(root.size());
    if (inside == kRoot + "/data/db") {
      it.disable_recursion_pending();
      continue;
    }
    add(inside);
  }
  for (const std::string& path : {kRoot, kWebRestUnit, kSetupCopy, std::string("/var/lib/qv6-setup"), kRecord}) {
    add(path);
  }
  return out;
}

// The Web/REST unit goes missing three ways; `install` then fails at that
// unit's stop or start, as the maintenance does, and names the repair, and
// `install --repair` sets the unit up again: the host verifies clean and
// every service runs.
TEST_F(RepairTest, AMissingWebRestUnitIsRepaired) {
  struct Case {
    const char* name;
    std::function<void(const Host&)> lose;
    // Where the update stops: a unit deleted while it runs is still known
    // (and stopped), and its start fails; one that is not known fails its stop.
    bool failsAtStart;
  };
  const std::vector<Case> cases = {
      {"deleted by hand",
       [](const Host& h) {
         ASSERT_EQ(h.setup({"install"}).status, 0);
         fs::remove(h.host(kWebRestUnit));
       },
       true},
      {"a --norollback installation that failed before the unit existed",
       [](const Host& h) {
         h.standinFault("qv6-webrest.genssc.exit", "1");
         RunResult failed = h.setup({"install", "--norollback"});
         ASSERT_EQ(failed.status, 1) << failed.out;
         fs::remove(h.host("/run/qv6-standins/qv6-webrest.genssc.exit"));
       },
       false},
      {"a removal stopped by SIGTERM after its Web/REST step",
       [](const Host& h) {
         ASSERT_EQ(h.setup({"install"}).status, 0);
         h.systemctlFault("disable@qv6-webrest.service.pause");
         const std::size_t before = h.systemctlCalls().size();
         auto run = std::async(std::launch::async, [&h] {
           return h.sandbox().run({"/bin/sh", "-c", "echo $$ > /tmp/setup.pid; exec \"$0\" uninstall -s",
                                   h.sandbox().exe()},
                                  {.env = {{"NO_COLOR", "1"}}});
         });
         ASSERT_TRUE(waitFor(
             [&] {
               const auto calls = h.systemctlCalls();
               return calls.size() > before && contains({calls.begin() + static_cast<long>(before), calls.end()},
                                                        "disable qv6-webrest.service");
             },
             60s));
         pid_t pid = 0;
         std::ifstream(h.host("/tmp/setup.pid")) >> pid;
         ASSERT_GT(pid, 0);
         ASSERT_EQ(::kill(pid, SIGTERM), 0);
         std::this_thread::sleep_for(200ms);
         fs::remove(h.host("/run/qv6-systemctl-double/control/disable@qv6-webrest.service.pause"));
         RunResult stopped = run.get();
         ASSERT_EQ(stopped.status, 1) << stopped.out;
         ASSERT_TRUE(contains(transcript(stopped.out),
                              ":: Interrupted by SIGTERM after: Stopping and removing Web/REST service, setup stops"))
             << stopped.out;
         ASSERT_TRUE(fs::exists(h.host(kDatabaseUnit)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.lose(h);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_FALSE(fs::exists(h.host(kWebRestUnit)));

    RunResult update = h.setup({"install"});
    EXPECT_EQ(update.status, 1) << update.out;
    const std::vector<std::string> seen = transcript(update.out);
    const std::vector<std::string> tail = {
        c.failsAtStart ? ":: Starting the \"Web/REST\" system service... ERROR"
                       : ":: Stopping the \"Web/REST\" system service... ERROR",
        c.failsAtStart ? "!! Unable to start service qv6-webrest" : "!! Unable to stop service qv6-webrest",
        "!! Reason: exit status 5",
        c.failsAtStart ? "!! Please start it manually and try again" : "!! Please stop it manually and try again",
        "!! /etc/systemd/system/qv6-webrest.service is missing: run \"qv6-setup install --repair\" to set the "
        "service up again",
    };
    ASSERT_GE(seen.size(), tail.size()) << update.out;
    EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<long>(tail.size()), seen.end()), tail) << update.out;

    RunResult repair = h.setup({"install", "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out;
    const std::vector<std::string> repaired = transcript(repair.out);
    EXPECT_TRUE(contains(repaired, ":: Stopping the \"Web/REST\" system service... DONE")) << repair.out;
    EXPECT_TRUE(contains(repaired, ":: Starting the \"Web/REST\" system service... DONE")) << repair.out;
    EXPECT_TRUE(contains(repaired, ":: Installing Quorvane's Web/REST service... DONE")) << repair.out;
    EXPECT_EQ(repaired.back(), "Maintenance completed successfully.") << repair.out;
    EXPECT_TRUE(fs::is_regular_file(h.host(kWebRestUnit)));
    EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
    RunResult verify = h.setup({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }
}

// A database unit whose file is gone is registered again by a repair, with
// the command line of a new installation; an update names the repair.
TEST_F(RepairTest, AMissingDatabaseUnitIsRegisteredAgain) {
  Host h;
  ASSERT_EQ(h.setup({"install"}).status, 0);
  fs::remove(h.host(kDatabaseUnit));
  RunResult update = h.setup({"install"});
  EXPECT_EQ(update.status, 1) << update.out;
  EXPECT_EQ(transcript(update.out).back(),
            "!! /etc/systemd/system/qv6-marlodb.service is missing: run \"qv6-setup install --repair\" to set the "
            "service up again")
      << update.out;

  const std::size_t before = h.standinCalls().size();
  RunResult repair = h.setup({"install", "--repair"});
  EXPECT_EQ(repair.status, 0) << repair.out;
  EXPECT_TRUE(contains(transcript(repair.out), ":: Installing MarloDB service... DONE")) << repair.out;
  const std::vector<std::string> calls = h.standinCalls();
  EXPECT_TRUE(std::any_of(calls.begin() + static_cast<long>(before), calls.end(),
                          [](const std::string& call) { return call.find("\"svc-install\"") != std::string::npos; }));
  EXPECT_TRUE(fs::is_regular_file(h.host(kDatabaseUnit)));
  EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
  EXPECT_EQ(h.setup({"verify"}).status, 0);
}

// The record holds the digests of what the run wrote, so a maintenance
// neither takes a changed file for the right one nor keeps it: every
// maintenance writes the setup program again, a repair the unit file too,
// and `verify` is clean afterwards with the installation's own contents.
TEST_F(RepairTest, ChangedFilesOutsideTheRootAreWrittenAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool editUnit;
  };
  const std::vector<Case> cases = {
      {"an update, a setup program with bytes appended", {"install"}, false},
      {"a repair, that and an edited unit file", {"install", "--repair"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    const std::string unit = readText(h.host(kWebRestUnit));
    const std::string program = readText(h.sandbox().exe());
    ASSERT_EQ(readText(h.host(kSetupCopy)), program);
    std::ofstream(h.host(kSetupCopy), std::ios::app) << "appended";
    if (c.editUnit) std::ofstream(h.host(kWebRestUnit), std::ios::app) << "ExecStartPost=/bin/true\n";
    EXPECT_EQ(h.setup({"verify"}).status, 1);

    RunResult r = h.setup(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readText(h.host(kSetupCopy)), program);
    EXPECT_EQ(readText(h.host(kWebRestUnit)), unit);
    RunResult verify = h.setup({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
}

// Every file and folder the run makes gets its mode from the payload (the
// server programs exactly 0755), the unit file, the setup program and the
// state folder their fixed modes: the same under every umask, and `verify`
// agrees with what is there.
TEST_F(RepairTest, ModesDoNotDependOnTheUmask) {
  std::map<std::string, unsigned> usual;
  {
    Host h;
    ASSERT_EQ(h.setup({"install"}, {.umask = 022}).status, 0);
    usual = modes(h);
  }
  ASSERT_EQ(usual.at(kRoot + "/data/marlod.toml"), 0644u);
  ASSERT_EQ(usual.at(kRoot + "/bin/qv6-wrk"), 0755u);
  ASSERT_EQ(usual.at(kRoot + "/data/roots"), 0755u);
  for (unsigned umask : {000u, 077u, 027u}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", umask));
    Host h;
    RunResult r = h.setup({"install"}, {.umask = umask});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(modes(h), usual);
    RunResult verify = h.setup({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    // A maintenance under that umask changes no mode either, and the tree
    // it replaced and set aside (a folder ".qv6-…" below the root) has the
    // modes of the installed one.
    ASSERT_EQ(h.setup({"install", "--repair"}, {.umask = umask}).status, 0);
    std::map<std::string, unsigned> after;
    std::size_t kept = 0;
    for (const auto& [path, mode] : modes(h)) {
      if (!path.starts_with(kRoot + "/.qv6-")) {
        after[path] = mode;
        continue;
      }
      const std::size_t end = path.find('/', kRoot.size() + 1);
      const std::string installed = kRoot + (end == std::string::npos ? "" : path.substr(end));
      EXPECT_EQ(mode, usual.at(installed)) << path;
      ++kept;
    }
    EXPECT_GT(kept, 10u);
    EXPECT_EQ(after, usual);
  }
}

// A record that cannot be read is refused like a damaged run journal, with
// or without --allow-downgrade, and nothing changes.
TEST_F(RepairTest, ARecordThatCannotBeReadIsRefused) {
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "installation record: "},
      {"truncated", "{\"format\": 1, \"version\": \"6.2", "installation record: "},
      {"not an object", "[1, 2]", "installation record: not a JSON object"},
  };
  for (const Case& c : cases) {
    for (const bool allow : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, allow ? ", --allow-downgrade" : ""));
      Host h;
      ASSERT_EQ(h.setup({"install"}).status, 0);
      {
        std::ofstream out(h.host(kRecord), std::ios::trunc);
        out << c.content;
      }
      const Manifest before = hostManifest(h);
      std::vector<std::string> args = {"install"};
      if (allow) args.emplace_back("--allow-downgrade");
      RunResult r = h.setup(args);
      EXPECT_EQ(r.status, 1) << r.out;
      const std::vector<std::string> seen = transcript(r.out);
      ASSERT_GE(seen.size(), 2u) << r.out;
      const std::string refusal = ":: Could not read the installation record, setup cannot continue: " + kRecord + ": ";
      EXPECT_EQ(seen[seen.size() - 2].substr(0, refusal.size()), refusal) << r.out;
      EXPECT_NE(seen[seen.size() - 2].find(c.reason), std::string::npos) << r.out;
      EXPECT_EQ(seen.back(), "!! Run \"qv6-setup uninstall\" to remove the installation, or remove " + kRecord +
                                 " after checking the host");
      EXPECT_EQ(manifestDiff(before, hostManifest(h)), "");
    }
  }
}

}  // namespace
}  // namespace qv6::e2e
