#include "flows/status.h"

#include <fcntl.h>
#include <sys/file.h>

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



Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// True while another process holds the setup lock. Probed with a shared,
// non-waiting flock on the existing file only: status creates nothing.
bool runLockHeld() {
  auto fd = openFile(kRunLockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd || requireRegularFile(fd->get(), kRunLockPath)) return false;
  return ::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool unitCheck(const char* verb, const std::string& unit) {
  return executeCommand(kSystemctl, {verb, unit}).exitStatus == 0;
}

std::string withService(std::string unit) {
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

}  // namespace

int statusExitCode(const StatusReport& report) {
  if (!report.installed) return kExitNotInstalled;
  if (report.run.state != "idle") return kExitFailure;
  for (const ServiceState& service : report.services) {
    if (!service.active) return kExitFailure;
  }
  return kExitSuccess;
}

std::string statusJson(const StatusReport& report) {
  const InstallRecord* record = report.record ? &*report.record : nullptr;
  Json services = Json::array();
  for (const ServiceState& s : report.services) {
    services.push_back({{"unit", s.unit}, {"active", s.active}, {"enabled", s.enabled}});
  }
  const bool browser = record != nullptr && record->setupMode == "browser";
  Json doc = {
      {"installed", report.installed},
      {"version", record != nullptr ? Json(record->version) : Json(nullptr)},
      {"installed_at", record != nullptr ? Json(record->installedAt) : Json(nullptr)},
      {"updated_at", record != nullptr ? orNull(record->updatedAt) : Json(nullptr)},
      {"run", {{"state", report.run.state}, {"kind", orNull(report.run.kind)}, {"step", orNull(report.run.step)}}},
      {"services", services},
      {"setup",
       {{"mode", record != nullptr ? orNull(record->setupMode) : Json(nullptr)},
        {"address", browser ? orNull(record->setupAddress) : Json(nullptr)},
        {"node", record != nullptr ? orNull(record->setupNode) : Json(nullptr)}}},
      {"signing_key", record != nullptr ? orNull(record->signingKey) : Json(nullptr)},
  };
  return dumpJson(doc, 2) + "\n";
}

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
  std::string setup = "unknown";
  if (record != nullptr && record->setupMode == "browser") {
    setup = "in the browser";
    if (record->setupAddress) setup += ": " + *record->setupAddress;
  } else if (record != nullptr && record->setupMode == "backup") {
    setup = "from a backup, node " + record->setupNode.value_or("unknown");
  }
  row("Initialisation:", setup);
  row("Signing key:", record != nullptr && record->signingKey ? *record->signingKey : "none pinned");
  std::size_t width = 8;
  for (const ServiceState& s : report.services) width = std::max(width, s.unit.size() + 2);
  out += fmt::format("\n{:<{}}{:<10}{}\n", "Service", width, "Active", "Enabled");
  for (const ServiceState& s : report.services) {
    out += fmt::format("{:<{}}{:<10}{}\n", s.unit, width, s.active ? "active" : "inactive",
                       s.enabled ? "enabled" : "disabled");
  }
  return out;
}

Result<RunState> runStateOf(std::string_view journal, bool lockHeld) {
  auto parsed = parseJournal(journal);
  if (!parsed) return Error(fmt::format("run journal: {}", parsed.error().text()));
  RunState state;
  if (!parsed->run) return state;
  state.state = lockHeld ? "running" : "interrupted";
  state.kind = std::string(runKindName(parsed->run->kind));
  state.step = parsed->run->step;
  return state;
}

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
  if (*journal) {
    auto run = runStateOf(**journal, runLockHeld());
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
    for (const std::string& unit : units) {
      report.services.push_back({.unit = unit, .active = unitCheck("is-active", unit), .enabled = unitCheck("is-enabled", unit)});
    }
  }
  writeStdout(json ? statusJson(report) : statusTable(report));
  return statusExitCode(report);
}

}  // namespace qv6
