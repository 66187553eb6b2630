// What the next `install` or `uninstall` does about a run that never ended
// (README, "Run journal and recovery"): the journal is loaded once, after the
// run lock and the signature check, before anything changes.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "flows/refusal.h"
#include "flows/steps.h"
#include "host/run_journal.h"

namespace qv6 {

// The steps of a new installation after which it is finished forward by
// the recovery: it had started, or was starting, its Web/REST service.
inline constexpr std::string_view kWebRestStartStep = "Starting Web/REST service";
inline constexpr std::string_view kUninstallerStep = "Configuring uninstaller";

// How long after its journal record the step then in progress may still
// have written below the root: a program runs at most 90 s (the command
// runner's limit), a service start waits 30 s and its settle period.
inline constexpr std::chrono::seconds kStepGrace{120};

// What `install` continues with after its recovery.
struct InstallRecovery {
  bool refused = false;  // the journal could not be read: exit 1
  // An interrupted update that rolls back on failure, cut off before its
  // new version was proven, was rolled back: the run ends with this status.
  std::optional<int> rolledBack;
  // An interrupted update or repair: continue as a maintenance of that kind,
  // restarting at its end the workers it had recorded as active.
  std::optional<RunKind> maintenance;
  std::vector<std::string> recordedWorkers;
};

// The recovery at the start of `install`: loads the journal (one that cannot
// be read is refused with its console and log lines, naming the file and
// what to do; nothing is changed). An interrupted new installation that had
// reached its Web/REST start is finished forward (service, uninstaller,
// record, journal). An interrupted update or repair that rolls back on
// failure and had not passed its health check is rolled back, and the run
// ends there (flows/update_rollback.h). Otherwise an interrupted new installation or rollback
// is rolled back, unless something below the root changed after its last
// journal record and step (then refused, nothing removed), and an
// interrupted removal is finished (workers, units, root, record); one
// console line each.
InstallRecovery recoverForInstall(Run& run);

// What the recovery does about an interrupted run, decided from its journal
// record alone.
enum class RecoveryAction {
  ContinueMaintenance,  // an update or repair: continued as a maintenance of its kind
  RollBackUpdate,       // an update or repair that rolls back on failure, not yet proven: rolled back
  FinishForward,        // a new installation that had reached its Web/REST start
  RollBack,             // an earlier new installation, or its rollback
  FinishRemoval,        // a removal: finished, then a new installation
};
RecoveryAction recoveryOf(const JournalRun& interrupted);

// The refusal of a run journal that cannot be read (`err`, the read error).
Refusal journalRefusal(const Error& err);

// Before an interrupted run's work is removed: the refusal when something
// below the root that the run did not find there changed later than its
// last journal record and the step then in progress (the installation may
// be in use), or when the root cannot be read; nothing when it is safe.
// `what` names the run ("an interrupted new-installation (at: <step>)").
// Only reads the host.
std::optional<Refusal> inUseRefusal(System& system, const JournalRun& interrupted, const std::string& what);

// The recovery at the start of `uninstall`: loads the journal (a damaged one
// is reported with a warning and removed with the state folder at the end)
// and shows one line for an interrupted run. True when such a run was found:
// the removal then counts a unit already removed as removed.
bool recoverForUninstall(Run& run);

}  // namespace qv6
