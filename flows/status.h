// `qv6-setup status [--json]`: what is installed, whether it runs, whether a
// setup run was interrupted. Reads the installation's record and the run
// journal in /var/lib/qv6-setup and asks systemd; changes nothing and writes
// no installer log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/install_record.h"
#include "host/run_journal.h"

namespace qv6 {

struct ServiceState {
  std::string unit;  // "qv6-webrest.service"
  bool active = false;
  bool enabled = false;
  // A worker that is not active and that no setup run stopped: stopped on
  // purpose by the operator, which is no fault.
  bool stoppedOnPurpose = false;
};

// The run state from the journal: "idle", "interrupted" (a run that began and
// never ended, while no setup run holds the lock), "running" (a setup run
// holds the lock now) or "failed" (no run in progress, and the last one
// ended with a failure; kind and step are then the failed run's).
struct RunState {
  std::string state = "idle";
  std::optional<std::string> kind;
  std::optional<std::string> step;
  std::optional<JournalLastRun> lastRun;
  // Workers a maintenance stopped that have not run since.
  std::vector<std::string> stoppedWorkers;
};

struct StatusReport {
  bool installed = false;
  std::optional<InstallRecord> record;  // absent for an installation made without one
  RunState run;
  std::vector<ServiceState> services;
};

// Why an installation is not healthy, in one sentence: a run in progress,
// interrupted or failed, a service not active (a worker stopped on purpose
// aside); nothing when it is healthy or not installed.
std::optional<std::string> statusReason(const StatusReport& report);

// The exit status, as LSB status commands: 0 installed and healthy, 1
// installed with a reason (statusReason), 3 not installed.
int statusExitCode(const StatusReport& report);

// The JSON form: one object with the keys installed, version, installed_at,
// updated_at, run {state, kind, step}, last_run {kind, result, step,
// finished_at} (or null), services [{unit, active, enabled, stopped}],
// setup {mode, address, node}, signing_key (the pinned key's fingerprint),
// reason (or null).
std::string statusJson(const StatusReport& report);

// The human form: a short aligned table of the same facts.
std::string statusTable(const StatusReport& report);

// The run state in the journal text (format 1, "run" null or
// {"kind", "step", ...}); `lockHeld` tells whether a setup run holds the
// lock now. Errors start with "run journal: ".
Result<RunState> runStateOf(std::string_view journal, bool lockHeld);

// True while another process holds the setup lock. Probed with a shared,
// non-waiting flock on the existing file only: nothing is created.
bool runLockHeld();

// The driver: gathers the report, prints it, returns the exit status (4 when
// the record or the journal cannot be read).
int Status();

}  // namespace qv6
