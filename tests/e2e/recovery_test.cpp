// Runs cut off without a chance to react (SIGKILL) and the run journal that
// lets the next run converge; damaged journals, which are refused.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/host.h"
#include "e2e/manifest.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kJournal = "/var/lib/qv6-setup/journal.json";

bool root() { return ::geteuid() == 0; }

// The names in the state folder, sorted; none when it is gone.
std::vector<std::string> stateFiles(const Host& h) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(h.host("/var/lib/qv6-setup"), ec)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a run leaves on the host, as text per entry: every entry below /opt
// with its type and mode (and the content of what comes from the payload;
// keys, certificates and the database are made anew by every run), the
// product's unit files with their content, the installed setup program,
// every unit's enabled/active state, and the journal with its times
// blanked.
std::map<std::string, std::string> hostState(const Host& h) {
  std::map<std::string, std::string> out;
  auto content = [](const std::string& path) { return fmt::format("{:x}", std::hash<std::string>{}(readText(path))); };
  auto describe = [&](const std::string& path, bool withContent) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    std::string entry = fmt::format("type={:o} mode={:o}", st.st_mode & S_IFMT, st.st_mode & 07777);
    if (withContent && S_ISREG(st.st_mode)) entry += " content=" + content(path);
    return entry;
  };
  const std::string opt = h.host("/opt");
  for (auto it = fs::recursive_directory_iterator(opt); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().string().substr(opt.size());
    const bool fromPayload = rel.starts_with("/Tellurix/ServerV6/bin/") ||
                             rel.starts_with("/Tellurix/ServerV6/data/roots/") ||
                             rel.starts_with("/Tellurix/ServerV6/data/templates/") ||
                             rel == "/Tellurix/ServerV6/data/marlod.toml";
    out["/opt" + rel] = describe(it->path().string(), fromPayload);
  }
  for (const auto& entry : fs::directory_iterator(h.host("/etc/systemd/system"))) {
    out["unit " + entry.path().filename().string()] = describe(entry.path().string(), true);
  }
  out["/usr/bin/qv6-setup"] = describe(h.host("/usr/bin/qv6-setup"), true);
  std::string enabled, active;
  for (const auto& u : h.enabledUnits()) enabled += u + " ";
  for (const auto& u : h.activeUnits()) active += u + " ";
  out["enabled"] = enabled;
  out["active"] = active;
  static const std::regex kTime(R"re("(started_at|finished_at)": "[^"]*")re");
  const std::string journal = h.host(kJournal);
  out["journal"] = !fs::exists(h.host("/var/lib/qv6-setup")) ? "no state folder"
                   : fs::is_regular_file(fs::symlink_status(journal))
                       ? std::regex_replace(readText(journal), kTime, "\"$1\": \"T\"")
                       : describe(journal, false);
  out["state folder"] = describe(h.host("/var/lib/qv6-setup"), false);
  out["record"] = fs::exists(h.host("/var/lib/qv6-setup/installation.json")) ? "present" : "absent";
  return out;
}

// The entries in which two states differ, for the failure message.
std::string difference(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) out += fmt::format("  missing {}: {}\n", key, value);
    else if (it->second != value) out += fmt::format("  {}: want {} got {}\n", key, value, it->second);
  }
  for (const auto& [key, value] : got) {
    if (!want.contains(key)) out += fmt::format("  extra {}: {}\n", key, value);
  }
  return out;
}

// The start of a row: a host without the product, a host whose installation
// root already holds the operator's file, or an installed one with one
// worker running and one stopped.
enum class Start { Fresh, ExistingRoot, Installed };

void prepare(const Host& h, Start start) {
  if (start == Start::Fresh) return;
  if (start == Start::ExistingRoot) {
    fs::create_directories(h.host("/opt/Tellurix/ServerV6"));
    std::ofstream(h.host("/opt/Tellurix/ServerV6/notes.txt")) << "the operator's notes\n";
    return;
  }
  RunResult r = h.setup({"install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  h.addWorker("qv6-wrk-a.service", true);
  h.addWorker("qv6-wrk-b.service", false);
}

void clearControls(const Host& h) {
  for (const char* folder : {"/run/qv6-standins", "/run/qv6-systemctl-double/control"}) {
    for (const auto& entry : fs::directory_iterator(h.host(folder))) {
      if (entry.path().filename() != "calls.log") fs::remove(entry.path());
    }
  }
}

enum class Hold { Standin, Systemctl, Strace };

struct Point {
  const char* name;
  Start start;
  std::vector<std::string> args;  // the run that is killed
  Hold how;
  const char* hold;     // the pause file, or the system calls strace delays (":when=N": the Nth only)
  const char* started;  // in the calls made by the killed run, or (strace) its log
  const char* journal;  // what its journal shows in progress when killed
  const char* fault = nullptr;  // a stand-in fault that sends the run into its rollback
  // The run had started its Web/REST service: the next run finishes it and
  // goes on as a maintenance, as after an uninterrupted installation.
  bool forward = false;
};

// SIGKILL inside each step that changes the host, once to the program alone
// (the program it runs finishes on its own) and once to its whole process
// group; then `install` (and, after a removal, also `uninstall` from the same
// point) runs again. The host must then equal the host after an
// uninterrupted run from the same start. One row per point, each its own
// test.
const Point kPoints[] = {
    // A new installation.
    {"folders", Start::Fresh, {"install"}, Hold::Strace, "mkdir", "Creating folder /opt/Tellurix/ServerV6/data",
     R"("kind": "new-installation", "step": "Creating folders")"},
    {"copy", Start::Fresh, {"install"}, Hold::Strace, "mkdir", "Copying files to destination folders...",
     R"("kind": "new-installation", "step": "Copying files to destination folders")"},
    {"client certificate over an existing root", Start::ExistingRoot, {"install"}, Hold::Standin,
     "marlod.makeclientcert.pause", R"("command":"makeclientcert")",
     R"("root_before": {"existed": true, "folder": true, "mount_point": false, "entries": ["notes.txt"]})"},
    {"database registration", Start::Fresh, {"install"}, Hold::Standin, "marlod.svc-install.pause",
     R"("command":"svc-install")", R"("step": "Installing MarloDB service")"},
    {"client certificate", Start::Fresh, {"install"}, Hold::Standin, "marlod.makeclientcert.pause",
     R"("command":"makeclientcert")", R"("step": "Creating TLS certificate and key to access MarloDB")"},
    {"database start", Start::Fresh, {"install"}, Hold::Systemctl, "start@qv6-marlodb.service.pause",
     "start qv6-marlodb", R"("step": "Starting MarloDB service")"},
    {"security code", Start::Fresh, {"install"}, Hold::Standin, "qv6-webrest.genssc.pause", R"("command":"genssc")",
     R"("step": "Generating setup security code")"},
    {"Web/REST unit", Start::Fresh, {"install"}, Hold::Systemctl, "daemon-reload.pause", "daemon-reload",
     R"("step": "Installing Web/REST service")"},
    {"Web/REST start", Start::Fresh, {"install"}, Hold::Systemctl, "start@qv6-webrest.service.pause",
     "start qv6-webrest", R"("step": "Starting Web/REST service")", nullptr, true},
    {"uninstaller", Start::Fresh, {"install"}, Hold::Strace, "renameat", "Configuring uninstaller...",
     R"("kind": "new-installation", "step": "Configuring uninstaller")", nullptr, true},
    {"rollback", Start::Fresh, {"install"}, Hold::Systemctl, "stop@qv6-webrest.service.pause", "stop qv6-webrest",
     R"("kind": "rollback", "step": "Rolling back installation")", "qv6-webrest.genssc.exit"},
    // A maintenance (update).
    {"worker stop", Start::Installed, {"install"}, Hold::Systemctl, "stop@qv6-wrk-a.service.pause", "stop qv6-wrk-a",
     R"("kind": "update", "step": "Stopping all running \"worker\" system services", "started_at": "T", "active_workers": ["qv6-wrk-a.service"])"},
    {"Web/REST stop", Start::Installed, {"install"}, Hold::Systemctl, "stop@qv6-webrest.service.pause",
     "stop qv6-webrest", R"("kind": "update", "step": "Stopping Web/REST service")"},
    {"database stop", Start::Installed, {"install"}, Hold::Systemctl, "stop@qv6-marlodb.service.pause",
     "stop qv6-marlodb", R"("kind": "update", "step": "Stopping MarloDB service")"},
    {"maintenance copy", Start::Installed, {"install"}, Hold::Strace, "mkdir",
     "Copying new files and directories from the installation package",
     R"("kind": "update", "step": "Copying new files and directories")"},
    // The exchange of the staged tree, cut off after its first, fourth and
    // last entry (renameat2 is the exchange's alone).
    {"first exchange", Start::Installed, {"install"}, Hold::Strace, "renameat2:when=1",
     "Exchanging 6 staged entries for the installed ones",
     R"("exchange": {"entries": [{"path": "data/roots", "inode": )"},
    {"fourth exchange", Start::Installed, {"install"}, Hold::Strace, "renameat2:when=4",
     "Exchanging 6 staged entries for the installed ones", R"("at": "bin/marlod"})"},
    {"last exchange", Start::Installed, {"install"}, Hold::Strace, "renameat2:when=6",
     "Exchanging 6 staged entries for the installed ones", R"("at": "bin/qv6-wrk"})"},
    {"database restart", Start::Installed, {"install"}, Hold::Systemctl, "start@qv6-marlodb.service.pause",
     "start qv6-marlodb", R"("kind": "update", "step": "Starting MarloDB service")"},
    {"database maintenance", Start::Installed, {"install"}, Hold::Standin, "qv6-webrest.dbcmd.pause",
     R"("command":"dbcmd")", R"("kind": "update", "step": "Running database maintenance tasks")"},
    {"Web/REST restart", Start::Installed, {"install"}, Hold::Systemctl, "start@qv6-webrest.service.pause",
     "start qv6-webrest", R"("kind": "update", "step": "Starting Web/REST service")"},
    {"worker restart", Start::Installed, {"install"}, Hold::Systemctl, "start@qv6-wrk-a.service.pause",
     "start qv6-wrk-a", R"("kind": "update", "step": "Starting all running \"worker\" system services")"},
    // A removal.
    {"worker removal", Start::Installed, {"uninstall", "-s"}, Hold::Systemctl, "stop@qv6-wrk-a.service.pause",
     "stop qv6-wrk-a", R"("kind": "removal", "step": "Stopping and removing worker services")"},
    {"Web/REST removal", Start::Installed, {"uninstall", "-s"}, Hold::Systemctl, "stop@qv6-webrest.service.pause",
     "stop qv6-webrest", R"("kind": "removal", "step": "Stopping and removing Web/REST service")"},
    {"database removal", Start::Installed, {"uninstall", "-s"}, Hold::Systemctl, "stop@qv6-marlodb.service.pause",
     "stop qv6-marlodb", R"("kind": "removal", "step": "Stopping and removing MarloDB service")"},
    {"files removal", Start::Installed, {"uninstall", "-s"}, Hold::Strace, "unlinkat", "Removing installation folder",
     R"("kind": "removal", "step": "Removing files and folders")"},
};

void PrintTo(const Point& point, std::ostream* out) { *out << point.name; }

class KilledRun : public ::testing::TestWithParam<Point> {};

TEST_P(KilledRun, ConvergesOnTheNextRun) {
  if (!root()) GTEST_SKIP() << "needs root for the mount namespace";
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is needed to hold a step that runs no program";
  const Point& p = GetParam();
  const std::vector<std::string> install = {"install"};
  // The host after uninterrupted runs from each start.
  std::map<std::string, std::map<std::string, std::string>> references;
  auto reference = [&](Start start, const std::vector<std::string>& args) {
    const std::string key = fmt::format("{} {} {}", static_cast<int>(start), fmt::join(args, " "), p.forward);
    if (!references.contains(key)) {
      Host h;
      prepare(h, start);
      if (p.forward) {
        EXPECT_EQ(h.setup({"install"}).status, 0);
      }
      RunResult r = h.setup(args);
      EXPECT_EQ(r.status, 0) << r.out;
      references[key] = hostState(h);
    }
    return references[key];
  };

  {
    const bool removal = p.args[0] == "uninstall";
    for (const bool group : {false, true}) {
      for (const std::vector<std::string>& next :
           removal ? std::vector<std::vector<std::string>>{{"uninstall", "-s"}, install}
                   : std::vector<std::vector<std::string>>{install}) {
        SCOPED_TRACE(fmt::format("{}, SIGKILL to {}, then {}", p.name, group ? "the process group" : "the program",
                                 fmt::join(next, " ")));
        Host h;
        prepare(h, p.start);
        if (p.fault != nullptr) h.standinFault(p.fault, "1");
        if (p.how == Hold::Standin) h.standinFault(p.hold);
        if (p.how == Hold::Systemctl) h.systemctlFault(p.hold);
        const std::size_t systemctlBefore = h.systemctlCalls().size();
        const std::size_t standinBefore = h.standinCalls().size();
        const std::string logBefore = h.log();

        std::string command = "echo $$ > /tmp/setup.pid; exec \"$0\"";
        for (const std::string& arg : p.args) command += " " + arg;
        std::vector<std::string> argv = {"/bin/sh", "-c", command, h.sandbox().exe()};
        if (p.how == Hold::Strace) {
          argv.insert(argv.begin(), {"/usr/bin/strace", "-o", "/dev/null", "-e", fmt::format("trace={}", std::string(p.hold).substr(0, std::string(p.hold).find(':'))), "-e",
                                     fmt::format("inject={}:delay_exit=1000000", p.hold)});
        }
        auto run = std::async(std::launch::async,
                              [&h, &argv] { return h.sandbox().run(argv, {.env = {{"NO_COLOR", "1"}}}); });
        auto held = [&] {
          if (p.how == Hold::Strace) {
            const std::string log = h.log();
            return log != logBefore && log.find(p.started) != std::string::npos;
          }
          const std::vector<std::string> calls = p.how == Hold::Systemctl ? h.systemctlCalls() : h.standinCalls();
          const std::size_t before = p.how == Hold::Systemctl ? systemctlBefore : standinBefore;
          for (std::size_t i = before; i < calls.size(); ++i) {
            if (calls[i].find(p.started) != std::string::npos) return true;
          }
          return false;
        };
        ASSERT_TRUE(waitFor(held, 60s)) << "never reached: " << p.started;
        std::this_thread::sleep_for(200ms);
        pid_t pid = 0;
        std::ifstream(h.host("/tmp/setup.pid")) >> pid;
        ASSERT_GT(pid, 0);
        const pid_t target = group ? -::getpgid(pid) : pid;
        ASSERT_EQ(::kill(target, SIGKILL), 0);
        // A program the killed run had started finishes on its own.
        clearControls(h);
        RunResult killed = run.get();
        EXPECT_NE(killed.status, 0) << killed.out;
        std::this_thread::sleep_for(300ms);
        static const std::regex kTime(R"re("(started_at|finished_at)": "[^"]*")re");
        const std::string journal = std::regex_replace(readText(h.host(kJournal)), kTime, "\"$1\": \"T\"");
        EXPECT_NE(journal.find(p.journal), std::string::npos) << journal;

        RunResult again = h.setup(next);
        EXPECT_EQ(again.status, 0) << again.out;
        const auto want = reference(removal && next[0] == "install" ? Start::Fresh : p.start, next);
        const auto got = hostState(h);
        EXPECT_EQ(got, want) << difference(want, got) << again.out;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RecoveryTest, KilledRun, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<Point>& row) {
                           std::string name;
                           for (char c : std::string(row.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return fmt::format("{:02}_{}", row.index, name);
                         });

// Sets the modification time of `path` (never following a link) to `age`
// before now.
void age(const std::string& path, std::chrono::seconds by) {
  const timespec when{.tv_sec = ::time(nullptr) - by.count(), .tv_nsec = 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A finished installation whose journal still shows the new installation
// in progress at the database's registration, as a run whose journal
// writes failed leaves it. What the run made before that record (an hour
// ago) is its own and is rolled back; a file changed since (data a running
// database wrote) shows the installation in use: nothing is removed.
TEST(RecoveryTest, WhatChangedAfterTheLastRecordIsNeverRemoved) {
  if (!root()) GTEST_SKIP() << "needs root for the mount namespace";
  struct Case {
    const char* name;
    bool dataWritten;
  };
  const Case cases[] = {{"only the run's own files", false}, {"data written since", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    const std::string journal = h.host(kJournal);
    const std::string stale =
        R"({"format": 1, "version": "6.2.60", "run": {"kind": "new-installation", "step": "Installing MarloDB )"
        R"(service", "started_at": "2026-12-16T13:58:01Z", "root_before": {"existed": false, "folder": false, )"
        R"("mount_point": false, "entries": []}}, "last_run": null})";
    std::ofstream(journal, std::ios::trunc) << stale;
    fs::remove(h.host("/var/lib/qv6-setup/installation.json"));
    const std::string rootDir = h.host("/opt/Tellurix/ServerV6");
    for (auto it = fs::recursive_directory_iterator(rootDir); it != fs::recursive_directory_iterator(); ++it) {
      age(it->path().string(), 2h);
    }
    age(rootDir, 2h);
    age(journal, 1h);
    if (c.dataWritten) std::ofstream(rootDir + "/data/db/table.dat") << "rows a running database wrote\n";
    const HostManifest before = persistentManifest(h);

    RunResult r = h.setup({"install"});
    const std::vector<std::string> seen = transcript(r.out);
    if (!c.dataWritten) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(std::find(seen.begin(), seen.end(),
                          ":: Found an interrupted new-installation (at: Installing MarloDB service), finishing its "
                          "rollback... DONE"),
                seen.end())
          << r.out;
      EXPECT_NE(std::find(seen.begin(), seen.end(), ":: Setup has determined that this is a new installation"),
                seen.end());
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    ASSERT_GE(seen.size(), 2u);
    const std::string refusal =
        "Found an interrupted new-installation (at: Installing MarloDB service), setup cannot roll it back: "
        "/opt/Tellurix/ServerV6/data/db/table.dat was changed after that run stopped";
    EXPECT_EQ(seen[seen.size() - 2], ":: " + refusal) << r.out;
    EXPECT_EQ(seen.back(),
              "!! The installation may be in use, nothing was removed. To keep it, check the host, remove " +
                  kJournal + " and run \"qv6-setup install --repair\"; to remove it with its data, run \"qv6-setup "
                             "uninstall\"");
    EXPECT_NE(h.log().find(refusal + "; nothing was removed"), std::string::npos);
    EXPECT_EQ(manifestDiff(before, persistentManifest(h)), "") << "nothing removed or changed";
    EXPECT_EQ(readText(journal), stale);
    EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
  }
}

// A run that cannot write its record does not report success: exit 1, what
// to do, the installation left in place and running. A new installation
// with a full state folder (a 64 KiB file system), and a maintenance whose
// record's name is taken by a FIFO while it runs.
TEST(RecoveryTest, ARunThatCannotRecordItselfFails) {
  if (!root()) GTEST_SKIP() << "needs root for the mount namespace";
  {
    SCOPED_TRACE("a full state folder");
    Host h;
    // Room for the journal, none for the record.
    const std::string command =
        "mkdir -p /var/lib/qv6-setup && mount -t tmpfs -o size=64k,mode=0700 qv6-state /var/lib/qv6-setup && "
        "head -c 49152 /dev/zero > /var/lib/qv6-setup/filler && exec \"$0\" install";
    RunResult r = h.sandbox().run({"/bin/sh", "-c", command, h.sandbox().exe()}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> seen = transcript(r.out);
    EXPECT_NE(std::find(seen.begin(), seen.end(), ":: Performing post-install tasks... ERROR"), seen.end()) << r.out;
    EXPECT_NE(r.out.find("!! Could not write the installation record: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no space left on device"), std::string::npos) << r.out;
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "!! Quorvane is installed and running, but setup could not record it; fix what is named "
                        "above in /var/lib/qv6-setup, then run \"qv6-setup install\" to record it"),
              seen.end())
        << r.out;
    EXPECT_EQ(r.out.find("Success!"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(h.host("/opt/Tellurix/ServerV6/bin/qv6-webrest")));
    EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
    expectLogIntact(h, "Installation not recorded, setup ends with a failure; the installation stays in place");
  }
  {
    SCOPED_TRACE("a FIFO at the record's name during a maintenance");
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    h.systemctlFault("start@qv6-webrest.service.pause");
    auto run = std::async(std::launch::async, [&h] { return h.setup({"install"}); });
    ASSERT_TRUE(waitFor([&h] {
      const auto calls = h.systemctlCalls();
      return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
               return call.find("start qv6-webrest") != std::string::npos;
             }) == 2;
    }, 60s));
    const std::string record = h.host("/var/lib/qv6-setup/installation.json");
    fs::remove(record);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    clearControls(h);
    RunResult r = run.get();
    EXPECT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> seen = transcript(r.out);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "!! Could not write the installation record: open " +
                                         std::string("/var/lib/qv6-setup/installation.json") +
                                         ": not a regular file")
        << r.out;
    EXPECT_EQ(seen.back(), "!! The maintenance is done, but setup could not record it; fix what is named above in "
                           "/var/lib/qv6-setup, then run \"qv6-setup install\" again");
    EXPECT_EQ(r.out.find("Maintenance completed successfully."), std::string::npos);
    EXPECT_EQ(h.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));
    EXPECT_NE(readText(h.host(kJournal)).find(R"("last_run": {"kind": "update", "result": "failure")"),
              std::string::npos);
  }
}

// Damaged journals: `install` refuses, naming the file and what to do, and
// changes nothing; `uninstall` removes the installation and the damaged
// file with the state folder.
TEST(RecoveryTest, ADamagedJournalIsRefused) {
  if (!root()) GTEST_SKIP() << "needs root for the mount namespace";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string reason;  // with {} for the journal's path
  };
  auto text = [](std::string content) { return [content](const std::string& p) { std::ofstream(p) << content; }; };
  const Case cases[] = {
      {"empty", text(""), "{}: not a valid run journal: empty file"},
      {"truncated JSON", text("{\n  \"format\": 1,\n  \"version\": \"6.2.60\",\n  \"run\": {\"kind\": \"upd"),
       "{}: not a valid run journal: unexpected end of JSON at offset 62"},
      {"unknown format", text("{\"format\": 7}"), "{}: unknown journal format 7"},
      {"symlink", [](const std::string& p) { fs::create_symlink("/etc/passwd", p); },
       "open {}: too many levels of symbolic links"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "open {}: not a regular file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "open {}: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    ASSERT_EQ(h.setup({"install"}).status, 0);
    const std::string path = h.host(kJournal);
    fs::remove(path);
    c.plant(path);
    const auto before = hostState(h);
    const std::size_t calls = h.systemctlCalls().size();

    RunResult r = h.setup({"install"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> seen = transcript(r.out);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], ":: Could not read the run journal, setup cannot continue: " +
                                         fmt::format(fmt::runtime(c.reason), kJournal))
        << r.out;
    EXPECT_EQ(seen.back(), "!! Run \"qv6-setup uninstall\" to remove the installation, or remove " + kJournal +
                               " after checking the host");
    EXPECT_NE(h.log().find("Could not read the run journal, setup cannot continue: "), std::string::npos);
    EXPECT_EQ(h.systemctlCalls().size(), calls) << "no unit was touched";
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(hostState(h), before);

    r = h.setup({"uninstall", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(transcript(r.out).back(), "Uninstallation completed successfully.") << r.out;
    EXPECT_EQ(stateFiles(h), std::vector<std::string>{"history.json"}) << "the damaged journal went, not the history";
    EXPECT_FALSE(fs::exists(h.host("/opt/Tellurix/ServerV6")));
    EXPECT_TRUE(fs::exists("/etc/passwd"));
  }
}

// The journal of completed runs: a new installation, an update that could
// not start a worker, then a removal, which takes the state folder with it.
TEST(RecoveryTest, CompletedRunsAreRecorded) {
  if (!root()) GTEST_SKIP() << "needs root for the mount namespace";
  Host h;
  static const std::regex kTime(R"re("(started_at|finished_at)": "[^"]*")re");
  auto journal = [&] { return std::regex_replace(readText(h.host(kJournal)), kTime, "\"$1\": \"T\""); };
  ASSERT_EQ(h.setup({"install"}).status, 0);
  EXPECT_EQ(journal(), "{\n  \"format\": 1,\n  \"version\": \"6.2.60\",\n  \"run\": null,\n  \"last_run\": "
                       "{\"kind\": \"new-installation\", \"result\": \"success\", \"step\": \"Configuring "
                       "uninstaller\", \"finished_at\": \"T\"},\n  \"stopped_workers\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(h.host("/var/lib/qv6-setup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  h.addWorker("qv6-wrk-a.service", true);
  h.systemctlFault("start@qv6-wrk-a.service.exit", "1");
  ASSERT_EQ(h.setup({"install", "-r"}).status, 0);
  EXPECT_NE(journal().find(R"("last_run": {"kind": "repair", "result": "completed-with-errors")"), std::string::npos)
      << journal();
  EXPECT_NE(journal().find(R"("stopped_workers": ["qv6-wrk-a.service"])"), std::string::npos)
      << "the worker that did not start stays remembered";

  clearControls(h);
  h.systemctlFault("stop@qv6-webrest.service.exit", "1");
  ASSERT_EQ(h.setup({"install"}).status, 1);
  EXPECT_NE(journal().find(R"("run": null,)"), std::string::npos) << "a reported failure is an end";
  EXPECT_NE(journal().find(R"("last_run": {"kind": "update", "result": "failure")"), std::string::npos) << journal();

  clearControls(h);
  ASSERT_EQ(h.setup({"uninstall", "-s"}).status, 0);
  EXPECT_EQ(stateFiles(h), std::vector<std::string>{"history.json"});
}

}  // namespace
}  // namespace qv6::e2e
