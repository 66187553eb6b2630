// install --plan and uninstall --plan against real hosts: the plan changes
// nothing (no file, no lock, no log, no systemctl verb that acts), and the
// run that follows does what the plan said, file for file.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Paths as seen inside the sandbox; host.host() turns them into paths the test can open.
const std::string kRoot = "/opt/Tellurix/ServerV6";
const std::string kJournal = "/var/lib/qv6-setup/journal.json";

// The stream closes at the end of the statement. An existing file is overwritten in place, so its
// mode and owner stay and only the content differs.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

Json parsed(const RunResult& r) {
  // Parsing without exceptions gives a discarded value for bad input, so the failure can be shown
  // together with the program's output.
  Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

// What a plan may not touch besides the manifest: the run lock, the logs
// and their link.
struct Leftovers {
  bool lock = false;
  std::vector<std::string> logs;
  std::string link;
  bool operator==(const Leftovers&) const = default;
};
Leftovers leftovers(const Host& host) {
  std::error_code ec;
  // symlink_status also sees a lock path that is a dangling link. Where there is no log link,
  // read_symlink gives an empty path, so "no link" compares as an empty string.
  return {.lock = fs::exists(fs::symlink_status(host.host("/run/qv6-setup.lock"), ec)),
          .logs = host.datedLogs(),
          .link = fs::read_symlink(host.host("/tmp/qv6-setup.log"), ec).string()};
}

// The systemctl verbs of calls (the first word that is no option).
std::set<std::string> verbs(const std::vector<std::string>& calls) {
  std::set<std::string> out;
  for (const std::string& call : calls) {
    std::istringstream words(call);
    for (std::string word; words >> word;) {
      // Options ahead of the verb are skipped: "--quiet is-active x.service" yields "is-active".
      // The break ends the scan of this call only.
      if (word.front() != '-') {
        out.insert(word);
        break;
      }
    }
  }
  return out;
}

// The payload files, by path, that differ between two manifests of the host
// (added, changed or removed regular files below the root's payload
// folders).
std::set<std::string> payloadFilesChanged(const Manifest& before, const Manifest& after) {
  auto payloadFile = [](const std::string& path, const std::string& entry) {
    // These entries carry the file type in decimal: 32768 is octal 100000, a regular file. Folders
    // and links are left out, as the plan is compared file by file.
    if (!path.starts_with(kRoot + "/") || entry.find("type=32768 ") == std::string::npos) return false;
    const std::string rel = path.substr(kRoot.size() + 1);
    return rel.starts_with("bin/") || rel.starts_with("data/roots/") || rel.starts_with("data/templates/") ||
           rel == "data/marlod.toml";
  };
  std::set<std::string> out;
  // This pass finds the removed and the changed files, the next one those that only exist
  // afterwards.
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (payloadFile(path, entry) && (it == after.end() || it->second != entry)) out.insert(path);
  }
  for (const auto& [path, entry] : after) {
    if (payloadFile(path, entry) && !before.contains(path)) out.insert(path);
  }
  return out;
}

// The files the plan says the run adds, replaces or removes.
std::set<std::string> plannedChanges(const Json& plan) {
  std::set<std::string> out;
  for (const Json& file : plan["files"]) {
    const std::string action = file["action"];
    // The plan's paths are relative to the root, so the root is put in front to match the
    // manifest's keys. Files that are "kept" or "unchanged" are no changes.
    if (action == "added" || action == "replaced" || action == "removed") out.insert(kRoot + "/" + std::string(file["path"]));
  }
  return out;
}

// A path the plan does not list gives "absent", so a missing entry shows up as a readable mismatch
// in the caller's check.
std::string planned(const Json& plan, const std::string& path) {
  for (const Json& file : plan["files"]) {
    if (file["path"] == path) return file["action"];
  }
  return "absent";
}

// The plan of `argv` (a program and its arguments, --plan --json added),
// checked to change nothing on `host`.
Json planChangingNothing(const Host& host, std::vector<std::string> argv) {
  // The three snapshots must be taken before the plan runs; everything below compares against
  // them.
  const Manifest before = hostManifest(host);
  const Leftovers left = leftovers(host);
  const std::size_t calls = host.systemctlCalls().size();
  argv.insert(argv.end(), {"--plan", "--json"});
  RunResult r = host.sandbox().run(argv, {.env = {{"NO_COLOR", "1"}}});
  Json plan = parsed(r);
  // The status in the document must be the one the process exited with. A missing field becomes
  // -1, which no process can exit with.
  EXPECT_EQ(r.status, plan.value("exit_status", -1)) << r.out << r.err;
  EXPECT_EQ(manifestDiff(before, hostManifest(host)), "");
  EXPECT_EQ(leftovers(host), left);
  const auto all = host.systemctlCalls();
  // Only the calls made since the snapshot count, because the preparing installation has started
  // and stopped services itself.
  const std::set<std::string> used = verbs({all.begin() + static_cast<long>(calls), all.end()});
  for (const std::string& verb : used) {
    // These verbs only read the state of a unit; any other verb fails the test.
    EXPECT_TRUE(verb == "is-active" || verb == "is-enabled" || verb == "show" || verb == "cat") << verb;
  }
  return plan;
}

// One row of the table: how to prepare the host, what to run, and what the plan must say. In the
// rows below the status is 0 when nothing would change, 2 when something would and 1 when the run
// is refused.
struct PlanCase {
  const char* name;
  std::function<void(Host&)> prepare;  // the host before the plan
  std::vector<std::string> args;       // after "install"
  int status;                          // the plan's exit status
  std::string action;                  // its decision
  std::function<void(const Json&)> check;  // further facts of the plan
  std::string program;                 // the program to plan and run with; the build's when empty
};

// A failed ASSERT here returns from this function only, so the case that called it still goes on.
void installed(Host& host) { ASSERT_EQ(host.setup({"install"}).status, 0); }

// Each case prepares a host, takes the plan, then does the real run with the same arguments and
// compares the files it changed with those the plan named.
TEST(PlanTest, ThePlanChangesNothingAndTheRunDoesWhatItSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  const bool signedBuild = !std::string(QV6_SIGNING_KEY_FILE).empty();
  const std::vector<PlanCase> cases = {
      {"fresh host", [](Host&) {}, {}, 2, "new-installation",
       [](const Json& plan) {
         // On an empty host every listed file is new, so the count of added files equals the
         // length of the list.
         EXPECT_EQ(plan["summary"]["added"], plan["files"].size());
         EXPECT_EQ(plan["services"]["start"], (Json{"qv6-marlodb.service", "qv6-webrest.service"}));
         EXPECT_GT(plan["space"]["needed"].get<std::uint64_t>(), 0U);
         EXPECT_EQ(plan["space"]["enough"], true);
       }},
      {"same version", installed, {}, 0, "update",
       [](const Json& plan) {
         // All files but marlod.toml are unchanged, hence the minus one; that file is counted as
         // kept.
         EXPECT_EQ(plan["summary"]["unchanged"], plan["files"].size() - 1);
         EXPECT_EQ(planned(plan, "data/marlod.toml"), "kept");
         EXPECT_EQ(plan["services"]["stop"], (Json{"qv6-webrest.service", "qv6-marlodb.service"}));
         // Both services are stopped and started again, yet the plan does not count that as a
         // change, so its status is 0.
         EXPECT_EQ(plan["other_changes"], Json::array());
       }},
      {"newer version", installed, {}, 2, "update",
       [](const Json& plan) {
         // The inner pairs of a string and a value make this an object, while a plain list of
         // strings makes an array.
         EXPECT_EQ(plan["version"], (Json{{"installed", "6.2.60"}, {"payload", "6.2.61"}}));
         EXPECT_EQ(planned(plan, "bin/marlod"), "replaced");
         EXPECT_EQ(planned(plan, "data/templates/notification.txt"), "unchanged");
       },
       "newer"},
      {"repair of a damaged file",
       [](Host& host) {
         installed(host);
         const std::string eula = host.host(kRoot + "/bin/qvseula.pdf");
         std::string damaged = readText(eula);
         // Flipping one bit of the middle byte damages the file without changing its size, so a
         // comparison of sizes alone would miss it. For example 0x41 becomes 0x61.
         damaged[damaged.size() / 2] ^= 0x20;
         writeText(eula, damaged);
         writeText(host.host(kRoot + "/data/roots/admin/added-by-hand.txt"), "x");
       },
       {"--repair"}, 2, "repair",
       [](const Json& plan) {
         EXPECT_EQ(planned(plan, "bin/qvseula.pdf"), "replaced");
         EXPECT_EQ(planned(plan, "data/roots/admin/added-by-hand.txt"), "removed");
         // The file was not edited in this case, so the repair finds it equal to the packaged one
         // and has nothing to replace.
         EXPECT_EQ(planned(plan, "data/marlod.toml"), "unchanged");
       }},
      {"edited marlod.toml",
       [](Host& host) {
         installed(host);
         writeText(host.host(kRoot + "/data/marlod.toml"), "edited by hand\n");
       },
       {}, 0, "update", [](const Json& plan) { EXPECT_EQ(planned(plan, "data/marlod.toml"), "kept"); }},
      {"interrupted update",
       [](Host& host) {
         installed(host);
         host.addWorker("qv6-wrk-a.service", true);
         // Cut off after it had stopped the worker.
         Json journal = Json::parse(readText(host.host(kJournal)));
         // The journal left by the finished installation gets the record of an open run. It names
         // the worker that was active, which is the only trace of it once the marker below is
         // removed.
         journal["run"] = {{"kind", "update"},
                           {"step", "Stopping MarloDB service"},
                           {"started_at", "2026-12-16T13:58:01Z"},
                           {"active_workers", {"qv6-wrk-a.service"}}};
         writeText(host.host(kJournal), journal.dump(2));
         // Without this file the systemctl double takes the worker for stopped, as it would be
         // after the cut-off.
         fs::remove(host.host("/run/qv6-systemctl-double/active/qv6-wrk-a.service"));
       },
       {}, 2, "update",
       [](const Json& plan) {
         EXPECT_EQ(plan["decision"]["recovery"],
                   (Json{{"kind", "update"}, {"step", "Stopping MarloDB service"}, {"action", "continue"}}));
         // The worker is started after MarloDB and Web/REST, so it must be the last entry.
         EXPECT_EQ(plan["services"]["start"].back(), "qv6-wrk-a.service");
         // The installed files already match the package; starting this worker is what makes the
         // plan's status 2.
         EXPECT_EQ(plan["other_changes"], (Json{"qv6-wrk-a.service started"}));
       }},
      {"refused downgrade",
       [](Host& host) {
         // The host gets 6.10.1 first, so the build's own 6.2.60 is the older one. Compared as
         // text, "10" would sort before "2", so the refusal also depends on comparing the parts as
         // numbers.
         RunResult r = host.sandbox().run({packRelease(host, "v6.10.1", {.version = "6.10.1"}), "install"},
                                          {.env = {{"NO_COLOR", "1"}}});
         ASSERT_EQ(r.status, 0) << r.out;
       },
       {}, 1, "refused",
       [](const Json& plan) {
         EXPECT_EQ(plan["decision"]["refusal"]["reason"], "downgrade");
         EXPECT_EQ(plan["files"], Json::array());
       }},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The downgrade case packs its second program inside prepare and leaves the program field
    // empty, so it is recognised by its name. Renaming that case means changing this line too.
    const bool packed = !c.program.empty() || std::string(c.name) == "refused downgrade";
    if (packed && !signedBuild) continue;  // an unsigned build cannot sign a second program
    Host host;
    c.prepare(host);
    std::string program = host.sandbox().exe();
    // Another release carries other server programs.
    if (c.program == "newer") program = packRelease(host, "v6.2.61", {.version = "6.2.61"});
    std::vector<std::string> argv = {program, "install"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    // The function takes its own copy of argv and adds the plan options there, so argv stays as it
    // is for the real run.
    const Json plan = planChangingNothing(host, argv);
    EXPECT_EQ(plan["exit_status"], c.status) << plan.dump(2);
    EXPECT_EQ(plan["decision"]["action"], c.action) << plan.dump(2);
    c.check(plan);

    // The run itself: the files it changes are the plan's, and it takes the
    // plan's decision.
    const Manifest before = hostManifest(host);
    RunResult run = host.sandbox().run(argv, {.env = {{"NO_COLOR", "1"}}});
    // A refused run must print the reason the plan gave and leave the host as it was. The checks
    // below expect a successful run, so they are passed over.
    if (c.status == 1) {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_NE(run.out.find(":: " + std::string(plan["decision"]["refusal"]["message"]) + "\n"), std::string::npos)
          << run.out;
      EXPECT_EQ(manifestDiff(before, hostManifest(host)), "");
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Equal sets cover both directions: a changed file the plan did not name fails the test, and
    // so does a named one that stayed the same.
    EXPECT_EQ(payloadFilesChanged(before, hostManifest(host)), plannedChanges(plan));
    const Json journal = Json::parse(readText(host.host(kJournal)), nullptr, false);
    // The journal uses the same words as the plan's decision, so the two can be compared directly.
    EXPECT_EQ(journal["last_run"]["kind"], c.action);
    if (!plan["decision"]["recovery"].is_null()) {
      EXPECT_NE(run.out.find(":: Found an interrupted update (at: Stopping MarloDB service), continuing it as a "
                             "maintenance\n"),
                std::string::npos)
          << run.out;
    }
    // Done, the same plan has nothing left to do.
    if (c.status == 2 && c.action != "repair") {
      // This is a plain install with the same program and without the case's own arguments. Status
      // 0 shows that the first run did all the plan had announced.
      EXPECT_EQ(planChangingNothing(host, {program, "install"})["exit_status"], 0);
    }
  }
}

TEST(PlanTest, UninstallPlanNamesWhatTheRemovalTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  Host host;
  // With nothing installed, the uninstall plan is no error: its action is "nothing" and its status
  // 0.
  const Json nothing = planChangingNothing(host, {host.sandbox().exe(), "uninstall"});
  EXPECT_EQ(nothing["exit_status"], 0);
  EXPECT_EQ(nothing["decision"]["action"], "nothing");

  ASSERT_EQ(host.setup({"install"}).status, 0);
  host.addWorker("qv6-wrk-a.service", true);
  host.addWorker("qv6-wrk-idle.service", false);
  const Json plan = planChangingNothing(host, {host.sandbox().exe(), "uninstall"});
  EXPECT_EQ(plan["exit_status"], 2);
  EXPECT_EQ(plan["decision"]["action"], "removal");
  // The idle worker is removed with the others but is missing from the stop list below, since it
  // is not running. Workers come first and MarloDB last in both lists.
  EXPECT_EQ(plan["services"]["remove"], (Json{"qv6-wrk-a.service", "qv6-wrk-idle.service", "qv6-webrest.service",
                                              "qv6-marlodb.service"}));
  EXPECT_EQ(plan["services"]["stop"], (Json{"qv6-wrk-a.service", "qv6-webrest.service", "qv6-marlodb.service"}));
  EXPECT_EQ(plan["remove"],
            (Json{kRoot, "/var/lib/qv6-setup/installation.json", "/var/lib/qv6-setup/journal.json"}));

  RunResult removal = host.setup({"uninstall", "-s"});
  ASSERT_EQ(removal.status, 0) << removal.out;
  // The plan's own lists drive these checks, so each unit and path it named must be gone after the
  // removal.
  for (const Json& unit : plan["services"]["remove"]) {
    EXPECT_FALSE(fs::exists(host.host("/etc/systemd/system/" + std::string(unit)))) << unit;
  }
  for (const Json& path : plan["remove"]) EXPECT_FALSE(fs::exists(host.host(path))) << path;
  EXPECT_EQ(planChangingNothing(host, {host.sandbox().exe(), "uninstall"})["exit_status"], 0);
}

TEST(PlanTest, TheTextFormIsPlain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  Host host;
  ASSERT_EQ(host.setup({"install"}).status, 0);
  // One changed template gives the plan a file to replace; on an untouched installation its status
  // would be 0.
  writeText(host.host(kRoot + "/data/templates/notification.txt"), "changed\n");
  // Colour asked for: the plan still holds no escape code.
  RunResult r = host.setup({"install", "--plan"}, {.env = {{"NO_COLOR", ""}, {"FORCE_COLOR", "1"}}});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  const auto seen = lines(r.out);
  // Each text must match a whole line, but their order is not checked. The size of 5 B belongs to
  // the packaged template, as the changed text on the host is 8 bytes long.
  for (const std::string line :
       {"Decision:     maintenance (update/upgrade) of Quorvane 6.2.60 to 6.2.60",
        "  replaced    data/templates/notification.txt (5 B)", "  kept        data/marlod.toml (configuration, kept by an update)",
        "Stopped:      qv6-webrest.service qv6-marlodb.service",
        "Result:       the run would change this host (exit status 2)"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line << "\n" << r.out;
  }
}

}  // namespace
}  // namespace qv6::e2e
