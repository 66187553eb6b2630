/*
 * Pins the exact output of the status and verify commands as users and scripts see it, so a
 * changed key, space or word in either form fails here. The status tests start from one healthy
 * report, alter a copy of it, and check that JSON, table and exit status agree on the same
 * condition. The run state is tested on its own, from journal text and a flag to the state, kind,
 * step and stopped workers that a report's run also carries. The verify tests give hand-made
 * findings to the text and JSON forms and to differs(), with no host involved.
 */
#include "flows/status.h"

#include <gtest/gtest.h>

#include <functional>

#include "files/json_text.h"

#include "flows/verify_installation.h"

namespace qv6 {
namespace {

// The healthy baseline. Its third service is active but not enabled, which keeps the two columns
// apart and shows that a disabled unit alone is no fault. Tests change services by index, so the
// order here matters: 1 is Web/REST, 2 is the worker.
StatusReport installedReport() {
  StatusReport report;
  report.installed = true;
  report.record = InstallRecord{.version = "6.2.60",
                                .installedAt = "2026-12-16T13:58:01Z",
                                .setupMode = "browser",
                                .setupAddress = "https://host:6443/init/setup?ssc=1234-ABCD",
                                .signingKey = std::string(64, 'e')};
  report.services = {{"qv6-marlodb.service", true, true}, {"qv6-webrest.service", true, true},
                     {"qv6-wrk-a.service", true, false}};
  report.run.lastRun = JournalLastRun{.kind = RunKind::NewInstallation,
                                      .result = "success",
                                      .step = "Configuring uninstaller",
                                      .finishedAt = "2026-12-16T13:58:40Z"};
  return report;
}

TEST(StatusForms, JsonAndTableOfAnInstallation) {
  const StatusReport report = installedReport();
  // Compared as text, not parsed, so key order, indentation and the final newline are part of what
  // is checked. Values that are not known appear as null; their keys are not left out.
  EXPECT_EQ(statusJson(report), R"({
  "installed": true,
  "version": "6.2.60",
  "installed_at": "2026-12-16T13:58:01Z",
  "updated_at": null,
  "run": {
    "state": "idle",
    "kind": null,
    "step": null
  },
  "last_run": {
    "kind": "new-installation",
    "result": "success",
    "step": "Configuring uninstaller",
    "finished_at": "2026-12-16T13:58:40Z"
  },
  "services": [
    {
      "unit": "qv6-marlodb.service",
      "active": true,
      "enabled": true,
      "stopped": false
    },
    {
      "unit": "qv6-webrest.service",
      "active": true,
      "enabled": true,
      "stopped": false
    },
    {
      "unit": "qv6-wrk-a.service",
      "active": true,
      "enabled": false,
      "stopped": false
    }
  ],
  "setup": {
    "mode": "browser",
    "address": "https://host:6443/init/setup?ssc=1234-ABCD",
    "node": null
  },
  "signing_key": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
  "previous": null,
  "reason": null
}
)");
  // The service column is as wide as its longest unit name plus two spaces: 19 + 2 here, so the
  // 17-character worker name gets four.
  EXPECT_EQ(statusTable(report), R"(Installed:        yes
Version:          6.2.60
Installed on:     2026-12-16T13:58:01Z
Last maintenance: never
Run:              idle
Last run:         new-installation, success (step: Configuring uninstaller), 2026-12-16T13:58:40Z
Initialisation:   in the browser: https://host:6443/init/setup?ssc=1234-ABCD
Signing key:      eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee
Previous version: none kept

Service              Active    Enabled
qv6-marlodb.service  active    enabled
qv6-webrest.service  active    enabled
qv6-wrk-a.service    active    disabled
)");
  EXPECT_EQ(statusExitCode(report), 0);

  // After a maintenance: the version it replaced, kept, and when (its
  // files stay in the record only).
  StatusReport updated = installedReport();
  updated.record->previous = KeptPrevious{.version = "6.2.59", .keptAt = "2026-12-17T09:00:00Z",
                                          .files = {{.path = "bin/marlod", .size = 1, .mode = 0755,
                                                     .sha256 = std::string(64, 'a')}}};
  // The whole object is compared, so a files list slipping into the output would fail here as an
  // extra key.
  const Json json = *parseJson(statusJson(updated));
  EXPECT_EQ(json["previous"], Json::parse(R"({"version": "6.2.59", "kept_at": "2026-12-17T09:00:00Z"})"));
  EXPECT_NE(statusTable(updated).find("\nPrevious version: 6.2.59, kept 2026-12-17T09:00:00Z in "
                                      "/opt/Tellurix/ServerV6/.qv6-previous\n"),
            std::string::npos)
      << statusTable(updated);
  // A kept tree whose version is unknown still gives an object with a null version, distinct from
  // a null "previous", which means that nothing is kept.
  updated.record->previous->version.reset();
  EXPECT_TRUE((*parseJson(statusJson(updated)))["previous"]["version"].is_null());
}

// Exit 1 always comes with its reason, in both forms; a worker stopped on
// purpose is no reason, one a setup run stopped and never started again is.
TEST(StatusForms, ExitStatusesAsLsbStatusCommands) {
  struct Case {
    const char* name;
    // Applied to a fresh healthy report, so each case differs from the baseline only by what it
    // sets here.
    std::function<void(StatusReport&)> change;
    int status;
    std::string reason;  // empty: none
  };
  const Case cases[] = {
      {"healthy", [](StatusReport&) {}, 0, ""},
      {"a service not active", [](StatusReport& r) { r.services[1].active = false; }, 1,
       "qv6-webrest.service is not active"},
      {"a worker stopped on purpose",
       [](StatusReport& r) {
         // The same inactive worker gives status 0 or 1 depending on why it is down: here the flag
         // on the service excuses it.
         r.services[2].active = false;
         r.services[2].stoppedOnPurpose = true;
       },
       0, ""},
      {"a worker a setup run stopped",
       [](StatusReport& r) {
         // Here the flag stays unset and the unit is named in the run's stopped workers instead,
         // so the reason names the setup run and the command that starts it again, not just "is
         // not active".
         r.services[2].active = false;
         r.run.stoppedWorkers = {"qv6-wrk-a.service"};
       },
       1,
       "qv6-wrk-a.service was stopped by a setup run and has not run since; run \"qv6-setup install\" to start "
       "it"},
      {"an interrupted run",
       [](StatusReport& r) { r.run = {.state = "interrupted", .kind = "update", .step = "Stopping Web/REST service"}; },
       1,
       "a setup run was interrupted (update, step: Stopping Web/REST service); run \"qv6-setup install\" to "
       "recover"},
      {"a failed maintenance",
       [](StatusReport& r) { r.run = {.state = "failed", .kind = "update", .step = "Copying new files and directories"}; },
       1, "the last update failed (step: Copying new files and directories); run \"qv6-setup install\" to repeat it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport report = installedReport();
    c.change(report);
    EXPECT_EQ(statusExitCode(report), c.status);
    const std::string table = statusTable(report);
    const Json json = *parseJson(statusJson(report));
    // A healthy report must not mention health in the table at all, while the JSON keeps its
    // "reason" key with null.
    if (c.reason.empty()) {
      EXPECT_EQ(table.find("Not healthy"), std::string::npos) << table;
      EXPECT_TRUE(json["reason"].is_null());
    } else {
      // The reason has to be the table's last line, after the services, and word for word the same
      // as in the JSON.
      EXPECT_TRUE(table.ends_with("\nNot healthy: " + c.reason + "\n")) << table;
      EXPECT_EQ(json["reason"], c.reason);
    }
  }
  StatusReport stopped = installedReport();
  // The last value marks the worker as stopped on purpose: the table then says "stopped" in the
  // active column, and enabled is still reported separately.
  stopped.services[2] = {"qv6-wrk-a.service", false, true, true};
  EXPECT_NE(statusTable(stopped).find("qv6-wrk-a.service    stopped   enabled\n"), std::string::npos)
      << statusTable(stopped);
  EXPECT_EQ((*parseJson(statusJson(stopped)))["services"][2]["stopped"], true);

  // A default report is not installed: status 3, apart from the 1 of an unhealthy installation.
  // Its JSON keeps the full set of keys, with an empty services array, so a reader needs no
  // special case.
  EXPECT_EQ(statusExitCode(StatusReport{}), 3);
  EXPECT_EQ(statusJson(StatusReport{}),
            "{\n  \"installed\": false,\n  \"version\": null,\n  \"installed_at\": null,\n  \"updated_at\": null,\n"
            "  \"run\": {\n    \"state\": \"idle\",\n    \"kind\": null,\n    \"step\": null\n  },\n"
            "  \"last_run\": null,\n  \"services\": [],\n  \"setup\": {\n    \"mode\": null,\n    \"address\": null,\n"
            "    \"node\": null\n  },\n  \"signing_key\": null,\n  \"previous\": null,\n  \"reason\": null\n}\n");
}

TEST(StatusForms, TheRunStateComesFromTheJournalAndTheLock) {
  const std::string running =
      R"({"format": 1, "version": "6.2.60", "run": {"kind": "update", "step": "Stopping Web/REST service",)"
      R"( "started_at": "2026-12-16T13:58:01Z", "active_workers": ["qv6-wrk-a.service"]}, "last_run": null})";
  // The journal has a run that never ended. The second argument tells whether the lock is held:
  // without it the run is interrupted, with it the same text means running.
  auto interrupted = runStateOf(running, false);
  ASSERT_TRUE(interrupted) << interrupted.error().text();
  EXPECT_EQ(interrupted->state, "interrupted");
  EXPECT_EQ(interrupted->kind, "update");
  EXPECT_EQ(interrupted->step, "Stopping Web/REST service");
  EXPECT_EQ(runStateOf(running, true)->state, "running");
  EXPECT_EQ(interrupted->stoppedWorkers, std::vector<std::string>{"qv6-wrk-a.service"});
  auto idle = runStateOf(R"({"format": 1, "version": "6.2.60", "run": null, "last_run": null})", false);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->state, "idle");
  EXPECT_FALSE(idle->kind);
  // A failed last run is no idle one; a completed one with errors is.
  const std::string failed =
      R"({"format": 1, "version": "6.2.60", "run": null, "last_run": {"kind": "update", "result": "failure",)"
      R"( "step": "Copying new files and directories", "finished_at": "2026-12-16T13:58:01Z"},)"
      R"( "stopped_workers": ["qv6-wrk-b.service"]})";
  // With no run in progress, kind and step come from last_run, and the workers from the top-level
  // "stopped_workers", not from a run's "active_workers".
  auto after = runStateOf(failed, false);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->state, "failed");
  EXPECT_EQ(after->kind, "update");
  EXPECT_EQ(after->step, "Copying new files and directories");
  EXPECT_EQ(after->stoppedWorkers, std::vector<std::string>{"qv6-wrk-b.service"});
  std::string withErrors = failed;
  // The 7 is the length of "failure", whose first occurrence is the result value, so only the
  // result changes.
  withErrors.replace(withErrors.find("failure"), 7, "completed-with-errors");
  EXPECT_EQ(runStateOf(withErrors, false)->state, "idle");
  // Empty text, another format number, no "run" key, a run that is not an object, and a run
  // without its kind: each must be an error, never mistaken for idle.
  for (const char* bad : {"", R"({"format": 2, "run": null})", R"({"format": 1})", R"({"format": 1, "run": 3})",
                          R"({"format": 1, "run": {"step": "x"}})"}) {
    EXPECT_FALSE(runStateOf(bad, false)) << bad;
  }
}

TEST(VerifyForms, JsonAndTextOfTheFindings) {
  CheckResult result;
  result.checked = 1636;
  result.differ = 1;
  // One finding of each sort, which the summary line counts separately: 1 differing file, 1
  // configuration file changed and 1 other finding make up the three.
  result.findings = {{.path = "/opt/Tellurix/ServerV6/bin/qv6-wrk", .problems = {"mode"}},
                     {.path = "/opt/Tellurix/ServerV6/data/marlod.toml", .problems = {"size", "content"}, .config = true},
                     {.path = "/usr/bin/qv6-setup", .problems = {"content"}}};
  EXPECT_EQ(verifyJson(true, result), R"({
  "installed": true,
  "checked": 1636,
  "differ": 1,
  "findings": [
    {
      "path": "/opt/Tellurix/ServerV6/bin/qv6-wrk",
      "problems": [
        "mode"
      ],
      "config": false
    },
    {
      "path": "/opt/Tellurix/ServerV6/data/marlod.toml",
      "problems": [
        "size",
        "content"
      ],
      "config": true
    },
    {
      "path": "/usr/bin/qv6-setup",
      "problems": [
        "content"
      ],
      "config": false
    }
  ],
  "root_link": null
}
)");
  // Files and findings apart: the setup program is a finding, not a file of
  // the 1,636.
  EXPECT_EQ(verifyText(result), R"(mode                   /opt/Tellurix/ServerV6/bin/qv6-wrk
size,content (config)  /opt/Tellurix/ServerV6/data/marlod.toml
content                /usr/bin/qv6-setup
1,636 files checked, 1 differ, 1 other finding, 1 configuration file changed
)");
  EXPECT_TRUE(result.differs());
  // Removing the first and last findings leaves only the configuration file. differs() turns false
  // although the differ count is still 1, so it goes by the findings, and a changed configuration
  // alone does not count.
  result.findings.erase(result.findings.begin());
  result.findings.pop_back();
  EXPECT_FALSE(result.differs());
  EXPECT_EQ(groupedCount(0), "0");
  // The values around the separator: three digits get none, seven digits get two.
  EXPECT_EQ(groupedCount(999), "999");
  EXPECT_EQ(groupedCount(1234567), "1,234,567");
}

// A linked root is named once, not reported as every file missing.
TEST(VerifyForms, ALinkedRootIsNamed) {
  const CheckResult result{.findings = {{.path = "/opt/Tellurix/ServerV6", .problems = {"kind"}}},
                           .rootLink = "/srv/elsewhere"};
  // The path starts at the same column as in the longer listing above, though "kind" is the only
  // entry, so the width does not follow the content. The configuration part of the summary is
  // dropped when there is none.
  EXPECT_EQ(verifyText(result), R"(kind                   /opt/Tellurix/ServerV6
The installation root is a symbolic link to /srv/elsewhere; setup does not follow it, so nothing below it was checked
0 files checked, 0 differ, 1 other finding
)");
  // No file was counted as differing, yet the linked root alone must make the result differ;
  // otherwise an unchecked installation would pass as intact.
  EXPECT_TRUE(result.differs());
}

}  // namespace
}  // namespace qv6
