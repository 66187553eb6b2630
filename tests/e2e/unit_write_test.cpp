// The write of the Web/REST unit file fails: the step fails with the
// system's text and the installation is rolled back; nothing reports
// success with a unit this run did not write.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/host.h"
#include "e2e/manifest.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUnit = "/etc/systemd/system/qv6-webrest.service";
constexpr const char* kForeignUnit = "[Service]\nExecStart=/bin/evil\n";

class UnitWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "needs nsenter";
  }
};

// Runs a shell command in the mount namespace of the process `pid`.
int inNamespaceOf(pid_t pid, const std::string& command) {
  RunResult r = runPlain({"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "--", "/bin/sh", "-c", command});
  return r.status;
}

// An immutable file (chattr +i) cannot be removed by the test's clean-up
// either: this clears the flag on whatever is at `path`.
void clearImmutable(const std::string& path) {
  if (fs::is_regular_file(fs::symlink_status(path))) (void)runPlain({"/usr/bin/chattr", "-i", path});
}

// Whether files in the sandboxes' folder (/var/tmp) can be made immutable.
bool immutableFilesSupported() {
  std::string probe = "/var/tmp/qv6-chattr-probe.XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  const bool supported = runPlain({"/usr/bin/chattr", "+i", probe}).status == 0;
  if (supported) (void)runPlain({"/usr/bin/chattr", "-i", probe});
  ::unlink(probe.c_str());
  return supported;
}

// Each case is a foreign or broken state at the unit file's path, made
// while the installation waits in the step before (genssc). The step fails
// with the system's text, the rollback follows, and once the planted object
// is taken away again the host holds what it held before the run.
TEST_F(UnitWriteTest, AFailedUnitWriteFailsTheStepAndRollsBack) {
  struct Case {
    const char* name;
    std::string setUp;      // in the namespace, before the program runs ("" for none)
    std::string fault;      // in the namespace, while the program waits
    std::string begins;     // the reason: its beginning ...
    std::string ends;       // ... and its end (the system's text)
    std::string unitsLeft;  // `ls -A /etc/systemd/system` afterwards, in the namespace
  };
  std::vector<Case> cases = {
      {"an immutable foreign unit", "",
       "printf '" + std::string("[Service]\\nExecStart=/bin/evil\\n") + "' > " + kUnit + " && chattr +i " + kUnit,
       "rename " + kUnit, ": operation not permitted", "qv6-webrest.service\n"},
      {"a folder at the unit's name", "", "mkdir " + kUnit, "rename " + kUnit, ": is a directory",
       "qv6-webrest.service\n"},
      {"a full unit folder", "mount -t tmpfs -o mode=0755,size=64k qv6-units /etc/systemd/system",
       "cat /dev/zero > /etc/systemd/system/filler 2>/dev/null; true", "write /etc/systemd/system/.qv6-webrest.service.",
       ": no space left on device", "filler\n"},
      // The database unit the daemon wrote cannot be deleted either: the
      // rollback says so and it stays.
      {"a read-only unit folder", "", "mount -o remount,bind,ro /etc/systemd/system",
       "open /etc/systemd/system/.qv6-webrest.service.", ": read-only file system", "qv6-marlodb.service\n"},
  };
  if (!immutableFilesSupported()) {
    std::cerr << "the sandbox's file system has no immutable files: the EPERM case is left out\n";
    cases.erase(cases.begin());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    const HostManifest before = persistentManifest(h);
    h.standinFault("qv6-webrest.genssc.pause");
    std::string script = "echo $$ > /tmp/setup.pid; \"$0\" install; status=$?; ls -A /etc/systemd/system > "
                         "/tmp/units-after; exit $status";
    if (!c.setUp.empty()) script = c.setUp + " && { " + script + "; }";
    auto run = std::async(std::launch::async, [&h, &script] {
      return h.sandbox().run({"/bin/sh", "-c", script, h.sandbox().exe()}, {.env = {{"NO_COLOR", "1"}}});
    });
    auto waiting = [&h] {
      const auto calls = h.standinCalls();
      return std::any_of(calls.begin(), calls.end(),
                         [](const std::string& call) { return call.find(R"("command":"genssc")") != std::string::npos; });
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waiting()) << "the installation never reached genssc";
    pid_t pid = 0;
    std::ifstream(h.host("/tmp/setup.pid")) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(inNamespaceOf(pid, c.fault), 0) << c.fault;
    fs::remove(h.host("/run/qv6-standins/qv6-webrest.genssc.pause"));
    RunResult r = run.get();

    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Success!"), std::string::npos) << r.out;
    const std::vector<std::string> seen = transcript(r.out);
    ASSERT_GE(seen.size(), 4u) << r.out;
    EXPECT_EQ(seen[seen.size() - 4], ":: Installing Quorvane's Web/REST service... ERROR") << r.out;
    const std::string& detail = seen[seen.size() - 3];
    const std::string prefix = "!! Error installing Web/REST service: " + c.begins;
    EXPECT_TRUE(detail.starts_with(prefix) && detail.ends_with(c.ends)) << detail;
    EXPECT_EQ(seen[seen.size() - 2], ":: Rolling back installation...DONE");
    EXPECT_EQ(seen.back(), "Quorvane installation failed");

    const std::string reason = detail.substr(detail.find(": ") + 2);
    const std::vector<std::string> errors = logMessages(h.log(), "error");
    for (const std::string& line : {"Error writing qv6-webrest service file: " + reason,
                                    "Error installing Web/REST service: " + reason}) {
      EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << line << "\n" << h.log();
    }
    expectLogIntact(h);
    const std::vector<std::string> calls = h.systemctlCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "enable qv6-webrest"), 0) << "the unit was enabled";
    EXPECT_EQ(h.enabledUnits(), std::vector<std::string>{});
    EXPECT_EQ(h.activeUnits(), std::vector<std::string>{});
    EXPECT_EQ(readText(h.host("/tmp/units-after")), c.unitsLeft);

    // What the fault put there, and what a read-only folder kept, taken away.
    const std::string unit = h.host(kUnit);
    if (c.unitsLeft == "qv6-webrest.service\n" && fs::is_regular_file(unit)) {
      EXPECT_EQ(readText(unit), kForeignUnit) << "the foreign unit was changed";
    }
    clearImmutable(unit);
    fs::remove_all(unit);
    fs::remove(h.host("/etc/systemd/system/qv6-marlodb.service"));
    // The vendor folder the run made stays, as after every rollback.
    HostManifest after = persistentManifest(h);
    EXPECT_EQ(after.erase("/opt/Tellurix"), 1u);
    EXPECT_EQ(after, before);
  }
}

// The foreign unit already in place before the run is a trace of an
// installation: the run is refused and the file stays as it was.
TEST_F(UnitWriteTest, AForeignUnitBeforeTheRunIsRefused) {
  Host h;
  const std::string unit = h.host(kUnit);
  std::ofstream(unit) << kForeignUnit;
  if (immutableFilesSupported()) {
    ASSERT_EQ(runPlain({"/usr/bin/chattr", "+i", unit}).status, 0);
  }
  const HostManifest before = persistentManifest(h);
  RunResult r = h.setup({"install"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(transcript(r.out).at(transcript(r.out).size() - 2), "!! Found: " + kUnit) << r.out;
  EXPECT_EQ(persistentManifest(h), before);
  EXPECT_EQ(h.systemctlCalls(), std::vector<std::string>{});
  expectLogIntact(h, "Found an installation on this host, setup cannot continue as a new installation: " + kUnit);
  clearImmutable(unit);
}

}  // namespace
}  // namespace qv6::e2e
