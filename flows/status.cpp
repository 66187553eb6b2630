/*
 * Reports how the installation stands, as JSON or as a table, with an exit code to match. The
 * installation record, the run journal and systemctl's answers are gathered into one StatusReport,
 * and the output functions work from that report alone. One reason is derived from it, and both
 * the printed text and the exit code use that same reason, so they agree. The journal has to be
 * read before the services are checked, since it tells a worker that setup stopped from one
 * stopped on purpose.
 */
#include "flows/status.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "base/exit_status.h"
#include "base/settings.h"
#include "base/stdout.h"
#include "base/unique_fd.h"
#include "deploy/copy_engine.h"
#include "files/json_text.h"
#include "host/command_runner.h"
#include "host/layout.h"
#include "host/run_journal.h"
#include "host/run_lock.h"
#include "host/service_units.h"
#include "host/state_files.h"

namespace qv6 {
namespace {



// An absent value becomes an explicit JSON null, so its key stays in the document.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Only the exit status counts: whatever makes systemctl end with another status than 0 reads as
// "no", be it a stopped unit or an unknown one.
bool unitCheck(const char* verb, const std::string& unit) {
  return executeCommand(kSystemctl, {verb, unit}).exitStatus == 0;
}

// A name without a dot gets the suffix, "worker1" becoming "worker1.service"; a name that holds a
// dot is taken as complete.
std::string withService(std::string unit) {
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

}  // namespace

// Probes the lock by trying to take it. A lock file that cannot be opened, or is no regular file,
// counts as not held.
bool runLockHeld() {
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO lie at this path; the check
  // below then turns it down.
  auto fd = openFile(kRunLockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd || requireRegularFile(fd->get(), kRunLockPath)) return false;
  // A shared lock is refused only while another holder has an exclusive one, so two probes at once
  // do not take each other for a run. EWOULDBLOCK singles out that case from other errors.
  return ::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Gives the first reason found, not a list. The state of the run comes before the services,
// because a run in progress or cut off can itself explain a service that is down. Nothing is
// returned for a healthy installation and also for none at all; statusExitCode tells these two
// apart.
std::optional<std::string> statusReason(const StatusReport& report) {
  if (!report.installed) return std::nullopt;
  const RunState& run = report.run;
  const std::string kind = run.kind.value_or("run");
  const std::string step = run.step.value_or("unknown");
  // A removal is finished by `uninstall`, every other run by `install`.
  const std::string command = kind == "removal" ? "qv6-setup uninstall" : "qv6-setup install";
  if (run.state == "running") return fmt::format("a setup run is in progress ({}, step: {})", kind, step);
  if (run.state == "interrupted") {
    return fmt::format("a setup run was interrupted ({}, step: {}); run \"{}\" to recover", kind, step, command);
  }
  if (run.state == "failed") {
    return fmt::format("the last {} failed (step: {}); run \"{}\" to repeat it", kind, step, command);
  }
  for (const ServiceState& service : report.services) {
    if (service.active || service.stoppedOnPurpose) continue;
    // A worker still on this list was stopped by setup, so the advice is to run `install`, which a
    // plain "not active" would not tell.
    if (std::find(run.stoppedWorkers.begin(), run.stoppedWorkers.end(), service.unit) != run.stoppedWorkers.end()) {
      return fmt::format("{} was stopped by a setup run and has not run since; run \"qv6-setup install\" to start it",
                         service.unit);
    }
    // In a report built by Status, only the database and Web/REST units get here: an inactive
    // worker is either stopped on purpose or on the list above.
    return fmt::format("{} is not active", service.unit);
  }
  return std::nullopt;
}

int statusExitCode(const StatusReport& report) {
  if (!report.installed) return kExitNotInstalled;
  return statusReason(report) ? kExitFailure : kExitSuccess;
}

// The top-level keys are the same for every report, with null for what is unknown, so a reader
// need not test whether a key exists. Without a record, everything taken from it is null even if
// `installed` is true.
std::string statusJson(const StatusReport& report) {
  const InstallRecord* record = report.record ? &*report.record : nullptr;
  Json services = Json::array();
  for (const ServiceState& s : report.services) {
    services.push_back(
        {{"unit", s.unit}, {"active", s.active}, {"enabled", s.enabled}, {"stopped", s.stoppedOnPurpose}});
  }
  // The address is reported for a browser initialisation only; in any other mode it is null, even
  // when the record holds one.
  const bool browser = record != nullptr && record->setupMode == "browser";
  Json lastRun = nullptr;
  if (const auto& last = report.run.lastRun) {
    lastRun = {{"kind", runKindName(last->kind)},
               {"result", last->result},
               {"step", last->step.empty() ? Json(nullptr) : Json(last->step)},
               {"finished_at", last->finishedAt}};
  }
  Json doc = {
      {"installed", report.installed},
      {"version", record != nullptr ? Json(record->version) : Json(nullptr)},
      {"installed_at", record != nullptr ? Json(record->installedAt) : Json(nullptr)},
      {"updated_at", record != nullptr ? orNull(record->updatedAt) : Json(nullptr)},
      {"run", {{"state", report.run.state}, {"kind", orNull(report.run.kind)}, {"step", orNull(report.run.step)}}},
      {"last_run", lastRun},
      {"services", services},
      {"setup",
       {{"mode", record != nullptr ? orNull(record->setupMode) : Json(nullptr)},
        {"address", browser ? orNull(record->setupAddress) : Json(nullptr)},
        {"node", record != nullptr ? orNull(record->setupNode) : Json(nullptr)}}},
      {"signing_key", record != nullptr ? orNull(record->signingKey) : Json(nullptr)},
      {"previous", record != nullptr && record->previous
                       ? Json{{"version", orNull(record->previous->version)}, {"kept_at", record->previous->keptAt}}
                       : Json(nullptr)},
      {"reason", orNull(statusReason(report))},
  };
  return dumpJson(doc, 2) + "\n";
}

// Ends after the first row when nothing is installed, unlike the JSON form, which keeps its full
// shape.
std::string statusTable(const StatusReport& report) {
  const InstallRecord* record = report.record ? &*report.record : nullptr;
  std::string out;
  auto row = [&out](std::string_view name, std::string_view value) { out += fmt::format("{:<18}{}\n", name, value); };
  row("Installed:", report.installed ? "yes" : "no");
  if (!report.installed) return out;
  row("Version:", record != nullptr ? record->version : "unknown (no installation record)");
  row("Installed on:", record != nullptr ? record->installedAt : "unknown");
  row("Last maintenance:", record != nullptr && record->updatedAt ? *record->updatedAt : "never");
  std::string run = report.run.state;
  if (report.run.kind) run += fmt::format(" ({}, step: {})", *report.run.kind, report.run.step.value_or("unknown"));
  row("Run:", run);
  std::string last = "none";
  if (const auto& l = report.run.lastRun) {
    last = fmt::format("{}, {}", runKindName(l->kind), l->result);
    if (!l->step.empty()) last += fmt::format(" (step: {})", l->step);
    last += ", " + l->finishedAt;
  }
  row("Last run:", last);
  std::string setup = "unknown";
  if (record != nullptr && record->setupMode == "browser") {
    setup = "in the browser";
    if (record->setupAddress) setup += ": " + *record->setupAddress;
  } else if (record != nullptr && record->setupMode == "backup") {
    setup = "from a backup, node " + record->setupNode.value_or("unknown");
  }
  row("Initialisation:", setup);
  row("Signing key:", record != nullptr && record->signingKey ? *record->signingKey : "none pinned");
  std::string previous = "none kept";
  if (record != nullptr && record->previous) {
    previous = fmt::format("{}, kept {} in {}/{}", record->previous->version.value_or("unknown version"),
                           record->previous->keptAt, layout::kRoot, layout::kPreviousFolder);
  }
  row("Previous version:", previous);
  // The column starts at 8, enough for the "Service" heading and a space, and grows to the longest
  // unit name plus 2: a name of 20 characters makes it 22.
  std::size_t width = 8;
  for (const ServiceState& s : report.services) width = std::max(width, s.unit.size() + 2);
  out += fmt::format("\n{:<{}}{:<10}{}\n", "Service", width, "Active", "Enabled");
  for (const ServiceState& s : report.services) {
    out += fmt::format("{:<{}}{:<10}{}\n", s.unit, width, s.active ? "active" : s.stoppedOnPurpose ? "stopped" : "inactive",
                       s.enabled ? "enabled" : "disabled");
  }
  if (auto reason = statusReason(report)) out += fmt::format("\nNot healthy: {}\n", *reason);
  return out;
}

// An open run in the journal takes precedence over the last finished one. Without an open run, a
// last result of "failure" gives "failed", and anything else leaves the default state of RunState.
// A journal that cannot be parsed is an error, not a state.
Result<RunState> runStateOf(std::string_view journal, bool lockHeld) {
  auto parsed = parseJournal(journal);
  if (!parsed) return Error(fmt::format("run journal: {}", parsed.error().text()));
  RunState state;
  state.lastRun = parsed->lastRun;
  state.stoppedWorkers = parsed->stoppedWorkers;
  if (!parsed->run) {
    if (parsed->lastRun && parsed->lastRun->result == "failure") {
      state.state = "failed";
      state.kind = std::string(runKindName(parsed->lastRun->kind));
      if (!parsed->lastRun->step.empty()) state.step = parsed->lastRun->step;
    }
    return state;
  }
  // The workers a run in progress stopped count as stopped by setup.
  for (const std::string& worker : parsed->run->activeWorkers) {
    // Each worker is added once: with "a" already listed and "a" and "b" recorded as active, the
    // list becomes "a", "b".
    if (std::find(state.stoppedWorkers.begin(), state.stoppedWorkers.end(), worker) == state.stoppedWorkers.end()) {
      state.stoppedWorkers.push_back(worker);
    }
  }
  // The journal looks the same for a run at work and for one cut off; only the lock tells them
  // apart.
  state.state = lockHeld ? "running" : "interrupted";
  state.kind = std::string(runKindName(parsed->run->kind));
  state.step = parsed->run->step;
  return state;
}

// Gathers the record, the journal and the services in that order, then prints. A record or journal
// that cannot be read ends it with kExitUnknown and a line on stderr, before anything is written
// to stdout, so a reader of the JSON gets no partial document.
int Status() {
  const bool json = settings().flag(key::kJson);
  StatusReport report;
  auto record = readInstallRecord(layout::kStateDir);
  if (!record) {
    writeStderr(fmt::format("qv6-setup status: cannot read the installation record: {}\n", record.error().text()));
    return kExitUnknown;
  }
  report.record = std::move(*record);
  // An installation made before the record existed still counts.
  report.installed = report.record || (localFileExists(layout::kWebRest) && localFileExists(layout::kWorker));

  auto journal = readStateFile(layout::kStateDir, layout::kJournalFile);
  if (!journal) {
    writeStderr(fmt::format("qv6-setup status: cannot read the run journal: {}\n", journal.error().text()));
    return kExitUnknown;
  }
  // Without a journal file the run state keeps its defaults, which is no error.
  if (*journal) {
    auto run = runStateOf(**journal, runLockHeldElsewhere());
    if (!run) {
      writeStderr(fmt::format("qv6-setup status: cannot read the run journal: {}\n", run.error().text()));
      return kExitUnknown;
    }
    report.run = std::move(*run);
  }

  if (report.installed) {
    std::vector<std::string> units = {layout::kDatabaseUnit + ".service", layout::kWebRestUnit + ".service"};
    if (auto workers = sysGetAllWorkers()) {
      for (const std::string& worker : *workers) units.push_back(withService(worker));
    }
    // Must match the number of units put in the list above before the workers; the index test
    // below relies on that order.
    const std::size_t fixed = 2;  // the database and the Web/REST server, then the workers
    for (std::size_t i = 0; i < units.size(); ++i) {
      const std::string& unit = units[i];
      ServiceState service{.unit = unit, .active = unitCheck("is-active", unit), .enabled = unitCheck("is-enabled", unit)};
      // A worker that no setup run stopped was stopped on purpose.
      const auto& remembered = report.run.stoppedWorkers;
      // An inactive worker missing from the journal's list was stopped on purpose and does not
      // make the status unhealthy; one that is on the list does. The first two units, at index 0
      // and 1, can never count as stopped on purpose.
      service.stoppedOnPurpose = i >= fixed && !service.active &&
                                 std::find(remembered.begin(), remembered.end(), unit) == remembered.end();
      report.services.push_back(std::move(service));
    }
  }
  // The report is printed whether healthy or not; the exit code carries the verdict.
  writeStdout(json ? statusJson(report) : statusTable(report));
  return statusExitCode(report);
}

}  // namespace qv6
