// An update with --rollback-on-failure on the real program: a failure at
// each point from the snapshot on, or a service that does not stay up,
// brings the old version back byte for byte (its files, the database as it
// was before the update, the unit files) and running; a run cut off at any
// point before its new version was proven, or in its own rollback, ends the
// same way at the next `install`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kRoot = "/opt/Tellurix/ServerV6";

// What the old version is on the host: every entry below /opt with its type,
// mode and content (the database's files included), the product's unit
// files, the installed setup program and the units running.
std::map<std::string, std::string> versionState(const Host& h) {
  std::map<std::string, std::string> out;
  auto describe = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    std::string entry = fmt::format("type={:o} mode={:o}", st.st_mode & S_IFMT, st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) entry += " content=" + readText(path.string());
    return entry;
  };
  const std::string opt = h.host("/opt");
  for (auto it = fs::recursive_directory_iterator(opt); it != fs::recursive_directory_iterator(); ++it) {
    out["/opt" + it->path().string().substr(opt.size())] = describe(it->path());
  }
  for (const char* unit : {"qv6-marlodb.service", "qv6-webrest.service"}) {
    out[unit] = describe(h.host(std::string("/etc/systemd/system/") + unit));
  }
  out["/usr/bin/qv6-setup"] = describe(h.host("/usr/bin/qv6-setup"));
  std::string active;
  for (const auto& unit : h.activeUnits()) active += unit + " ";
  out["active"] = active;
  return out;
}

std::string difference(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) out += "  missing " + key + "\n";
    else if (it->second != value) out += "  changed " + key + "\n";
  }
  for (const auto& [key, value] : got) {
    if (!want.contains(key)) out += "  extra " + key + "\n";
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// 6.2.60 installed with worker a running and the database holding data;
// the program of 6.2.61 beside it.
struct UpdatableHost {
  Host h;
  std::string newer;
  UpdatableHost() {
    RunResult r = h.setup({"install"});
    EXPECT_EQ(r.status, 0) << r.out;
    h.addWorker("qv6-wrk-a.service", true);
    fs::create_directories(h.host(kRoot + "/data/db"));
    std::ofstream(h.host(kRoot + "/data/db/records.db")) << "the operator's records\n";
    newer = packRelease(h, "v6.2.61", {.version = "6.2.61"});
  }
  [[nodiscard]] RunResult update(const std::vector<std::string>& flags, std::vector<std::string> prefix = {}) const {
    prefix.push_back(newer);
    prefix.emplace_back("install");
    prefix.insert(prefix.end(), flags.begin(), flags.end());
    return h.sandbox().run(prefix, {.env = {{"NO_COLOR", "1"}, {"QV6SETUP_HEALTH_WINDOW_S", "2"}}});
  }
};

// The old version back: its state as before the update, the record and
// status naming it with the run rolled back.
void expectRestored(const UpdatableHost& u, const std::map<std::string, std::string>& before) {
  EXPECT_EQ(difference(before, versionState(u.h)), "");
  EXPECT_FALSE(fs::exists(u.h.host(kRoot + "/data/db/schema.log"))) << "the database as before the update";
  const Json status = Json::parse(u.h.setup({"status", "--json"}).out);
  EXPECT_EQ(status.at("version"), "6.2.60");
  EXPECT_EQ(status.at("last_run").at("result"), "rolled-back");
  const Json journal = Json::parse(readText(u.h.host("/var/lib/qv6-setup/journal.json")));
  EXPECT_TRUE(journal.at("run").is_null());
}

struct FailurePoint {
  const char* name;
  std::function<void(const Host&)> plant;
  std::vector<std::string> strace;  // a system call failed under strace, or none
  const char* reason;               // the start of the reason the line names
  int plainStatus;                  // the same failure without the flag
  bool copyStep;                    // a failure of the copy step: without the flag the old files stay
};

TEST(RollbackOnFailureTest, EachFailureBringsTheOldVersionBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is needed to fail a system call";
  auto once = [](const Host& h, const std::string& fault) {
    h.systemctlFault(fault, "1");
    h.systemctlFault(fault + ".once");
  };
  const std::vector<FailurePoint> points = {
      {"a full disk while staging", [](const Host&) {},
       {"-e", "trace=mkdir,mkdirat", "-P", kRoot + "/.qv6-staging/data/templates", "-e",
        "inject=mkdir,mkdirat:error=ENOSPC"},
       "Error copying files: mkdir", 1, true},
      {"the exchange", [](const Host&) {}, {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EIO:when=3"},
       "Error copying files: rename", 1, true},
      {"the database start", [&](const Host& h) { once(h, "start@qv6-marlodb.service.exit"); }, {},
       "Unable to start service qv6-marlodb", 1, false},
      {"the database maintenance", [](const Host& h) { h.standinFault("qv6-webrest.dbcmd.exit", "2"); }, {},
       "Error running database maintenance tasks", 1, false},
      {"the Web/REST start", [&](const Host& h) { once(h, "start@qv6-webrest.service.exit"); }, {},
       "Unable to start service qv6-webrest", 1, false},
      {"Web/REST dies in the health window",
       [](const Host& h) {
         h.systemctlFault("show@qv6-webrest.service.crash-after", "4");
         h.systemctlFault("show@qv6-webrest.service.crash-after.once");
       },
       {}, "The services did not stay up: qv6-webrest stopped", 0, false},
      {"a worker that does not start", [&](const Host& h) { once(h, "start@qv6-wrk-a.service.exit"); }, {},
       "Unable to start service qv6-wrk-a.service", 0, false},
  };
  for (const FailurePoint& p : points) {
    SCOPED_TRACE(p.name);
    for (const bool rollBack : {true, false}) {
      SCOPED_TRACE(rollBack ? "with --rollback-on-failure" : "without");
      UpdatableHost u;
      const auto before = versionState(u.h);
      p.plant(u.h);
      std::vector<std::string> prefix;
      if (!p.strace.empty()) {
        prefix = {"/usr/bin/strace", "-f", "-o", "/dev/null"};
        prefix.insert(prefix.end(), p.strace.begin(), p.strace.end());
      }
      const RunResult r = u.update(rollBack ? std::vector<std::string>{"--rollback-on-failure"}
                                            : std::vector<std::string>{},
                                   prefix);
      const std::vector<std::string> seen = transcript(r.out);
      if (!rollBack) {
        EXPECT_EQ(r.status, p.plainStatus) << r.out;
        EXPECT_FALSE(contains(seen, "!! The update to")) << r.out;
        if (p.copyStep) {
          const auto now = versionState(u.h);
          for (const auto& [path, entry] : before) {
            if (path.starts_with("/opt/")) {
              EXPECT_EQ(now.at(path), entry) << path;
            }
          }
        }
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      ASSERT_GE(seen.size(), 2U) << r.out;
      EXPECT_TRUE(seen[seen.size() - 2].starts_with(std::string("!! The update to 6.2.61 failed: ") + p.reason))
          << r.out;
      EXPECT_EQ(seen.back(), "!! Version 6.2.60 was restored and is running") << r.out;
      expectRestored(u, before);
      EXPECT_EQ(checkLog(u.h.log()), "");
    }
  }
}

// Where a run is cut off: held there (a systemctl call or a stand-in's
// command paused, or a system call delayed under strace), after the log
// shows `after` when given; `fault` makes the update fail first.
struct CutPoint {
  const char* name;
  const char* after;             // a log message that must come first; empty: none
  std::string hold;              // a systemctl fault file, or a strace call ("renameat2:when=3")
  bool strace;
  const char* fault;             // a stand-in fault that fails the update, or null
  const char* started;           // what shows the hold was reached: a systemctl call, or a log message
};

TEST(RollbackOnFailureTest, ARunCutOffBeforeItsProofEndsInTheOldVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is needed to hold a step that runs no program";
  const std::vector<CutPoint> points = {
      {"snapshot", "", "mkdir", true, nullptr, "Taking a snapshot of the database, its configuration"},
      {"staging", "", "mkdir", true, nullptr, "Copying new files and directories from the installation package"},
      {"first exchange", "", "renameat2:when=1", true, nullptr, "Exchanging 6 staged entries"},
      {"last exchange", "", "renameat2:when=6", true, nullptr, "Exchanging 6 staged entries"},
      {"database maintenance", "", "", false, nullptr, "dbcmd"},
      {"health window", "Checking that qv6-marlodb qv6-webrest stay up", "show@qv6-webrest.service.pause", false,
       nullptr, "show --property=ActiveState,MainPID,NRestarts qv6-webrest"},
      // Planted while the failing maintenance is held: the update stopped
      // the database before.
      {"rollback: services stopped", "", "stop@qv6-marlodb.service.pause", false, "qv6-webrest.dbcmd.exit",
       "stop qv6-marlodb"},
      {"rollback: files put back", "", "renameat2:when=7", true, "qv6-webrest.dbcmd.exit",
       "Services of version 6.2.61 stopped"},
      // The failed update never started Web/REST: the start held is the rollback's.
      {"rollback: old version started", "", "start@qv6-webrest.service.pause", false, "qv6-webrest.dbcmd.exit",
       "start qv6-webrest"},
  };
  for (const CutPoint& p : points) {
    SCOPED_TRACE(p.name);
    UpdatableHost u;
    const Host& h = u.h;
    const auto before = versionState(h);
    if (p.fault != nullptr) h.standinFault(p.fault, "2");
    const bool dbcmdHold = std::string(p.started) == "dbcmd" || std::string(p.name) == "rollback: services stopped";
    if (dbcmdHold) h.standinFault("qv6-webrest.dbcmd.pause");
    std::size_t callsBefore = h.systemctlCalls().size();
    const std::string logBefore = h.log();
    std::vector<std::string> prefix;
    if (p.strace) {
      const std::string call = p.hold.substr(0, p.hold.find(':'));
      prefix = {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                fmt::format("inject={}:delay_exit=1000000", p.hold)};
    }
    // The program itself is held and killed, under strace too.
    prefix.insert(prefix.end(), {"/bin/sh", "-c", "echo $$ > /tmp/setup.pid; exec \"$@\"", "sh"});
    auto run = std::async(std::launch::async, [&] { return u.update({"--rollback-on-failure"}, prefix); });
    auto logHas = [&](const std::string& text) {
      const std::string log = h.log();
      return log != logBefore && log.find(text) != std::string::npos;
    };
    auto dbcmdCalled = [&] {
      for (const std::string& call : h.standinCalls()) {
        if (call.find(R"("command":"dbcmd")") != std::string::npos) return true;
      }
      return false;
    };
    if (*p.after != '\0') {
      ASSERT_TRUE(waitFor([&] { return logHas(p.after); }, 60s)) << "never reached: " << p.after;
      callsBefore = h.systemctlCalls().size();
      h.systemctlFault(p.hold);
    } else if (dbcmdHold && !p.hold.empty()) {
      // The maintenance held, the hold planted, the maintenance let fail.
      ASSERT_TRUE(waitFor(dbcmdCalled, 60s)) << "never reached: dbcmd";
      callsBefore = h.systemctlCalls().size();
      h.systemctlFault(p.hold);
      fs::remove(h.host("/run/qv6-standins/qv6-webrest.dbcmd.pause"));
    } else if (!p.strace && !dbcmdHold) {
      h.systemctlFault(p.hold);
    }
    auto held = [&] {
      if (p.strace) return logHas(p.started);
      if (p.hold.empty()) return dbcmdCalled();
      const std::vector<std::string> calls = h.systemctlCalls();
      return std::any_of(calls.begin() + static_cast<long>(callsBefore), calls.end(),
                         [&](const std::string& call) { return call.find(p.started) != std::string::npos; });
    };
    ASSERT_TRUE(waitFor(held, 90s)) << "never reached: " << p.started << "\n" << h.log();
    std::this_thread::sleep_for(200ms);
    pid_t pid = 0;
    std::ifstream(h.host("/tmp/setup.pid")) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (const char* folder : {"/run/qv6-standins", "/run/qv6-systemctl-double/control"}) {
      for (const auto& entry : fs::directory_iterator(h.host(folder))) {
        if (entry.path().filename() != "calls.log") fs::remove(entry.path());
      }
    }
    (void)run.get();
    const Json journal = Json::parse(readText(h.host("/var/lib/qv6-setup/journal.json")));
    ASSERT_FALSE(journal.at("run").is_null()) << journal.dump();
    EXPECT_TRUE(journal.at("run").at("rollback").is_object()) << journal.dump();

    // The next install, with or without the flag, brings 6.2.60 back and ends.
    const RunResult again = u.update({});
    EXPECT_EQ(again.status, 1) << again.out;
    const std::vector<std::string> seen = transcript(again.out);
    EXPECT_TRUE(contains(seen, ":: Found an interrupted update")) << again.out;
    EXPECT_EQ(seen.back(), "!! Version 6.2.60 was restored and is running") << again.out;
    expectRestored(u, before);
  }
}

// The operator's rollback: refused with nothing kept, and with --database
// when the update kept no snapshot; otherwise the kept version's files come
// back (the database with --database only), the record and status name it,
// verify finds the host as recorded.
TEST(RollbackOnFailureTest, TheOperatorReturnsToTheKeptVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  auto payloadFiles = [](const std::map<std::string, std::string>& state) {
    std::map<std::string, std::string> out;
    for (const auto& [path, entry] : state) {
      if (path.starts_with("/opt/Tellurix/ServerV6/bin/") || path.starts_with("/opt/Tellurix/ServerV6/data/roots") ||
          path.starts_with("/opt/Tellurix/ServerV6/data/templates")) {
        out[path] = entry;
      }
    }
    return out;
  };
  for (const bool database : {false, true}) {
    SCOPED_TRACE(database ? "with --database" : "files only");
    UpdatableHost u;
    const Host& h = u.h;
    const RunResult none = h.setup({"rollback", "-s"});
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_EQ(transcript(none.out).back(),
              "!! A version is kept by an update or repair that completed; this installation has none")
        << none.out;
    const auto before = versionState(h);
    const RunResult updated = u.update({"--rollback-on-failure"});
    ASSERT_EQ(updated.status, 0) << updated.out;
    EXPECT_TRUE(fs::exists(h.host(kRoot + "/data/db/schema.log"))) << "the new version's maintenance ran";
    EXPECT_TRUE(fs::exists(h.host(kRoot + "/.qv6-previous/.qv6-snapshot/data/db/records.db")));
    std::ofstream(h.host(kRoot + "/data/db/records.db"), std::ios::app) << "written after the update\n";

    std::vector<std::string> args = {"rollback", "-s"};
    if (database) args.emplace_back("--database");
    const RunResult r = h.setup(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(transcript(r.out).back(), "Version 6.2.60 was restored and is running") << r.out;
    const auto after = versionState(h);
    EXPECT_EQ(difference(payloadFiles(before), payloadFiles(after)), "");
    EXPECT_EQ(after.at("active"), before.at("active"));
    EXPECT_EQ(fs::exists(h.host(kRoot + "/data/db/schema.log")), !database);
    EXPECT_EQ(readText(h.host(kRoot + "/data/db/records.db")).find("written after the update") != std::string::npos,
              !database);
    EXPECT_FALSE(fs::exists(h.host(kRoot + "/.qv6-previous")));
    EXPECT_FALSE(fs::exists(h.host(kRoot + "/.qv6-staging")));
    EXPECT_FALSE(fs::exists(h.host(kRoot + "/.qv6-snapshot")));
    const Json status = Json::parse(h.setup({"status", "--json"}).out);
    EXPECT_EQ(status.at("version"), "6.2.60");
    EXPECT_TRUE(status.at("previous").is_null());
    EXPECT_EQ(status.at("last_run").at("kind"), "version-rollback");
    EXPECT_EQ(status.at("last_run").at("result"), "success");
    const RunResult verify = h.setup({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(checkLog(h.log()), "");
  }

  // An update without the flag keeps no snapshot: the database cannot come back.
  UpdatableHost plain;
  ASSERT_EQ(plain.update({}).status, 0);
  const RunResult refused = plain.h.setup({"rollback", "-s", "--database"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_TRUE(contains(transcript(refused.out),
                       ":: No database snapshot is kept with version 6.2.60, setup cannot roll the database back"))
      << refused.out;
  EXPECT_EQ(Json::parse(plain.h.setup({"status", "--json"}).out).at("version"), "6.2.61");
}

}  // namespace
}  // namespace qv6::e2e
