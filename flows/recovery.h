// What the next `install` or `uninstall` does about a run that never ended
// (README, "Run journal and recovery"): the journal is loaded once, after the
// run lock and the signature check, before anything changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flows/steps.h"
#include "host/run_journal.h"

namespace qv6 {

// What `install` continues with after its recovery.
struct InstallRecovery {
  bool refused = false;  // the journal could not be read: exit 1
  // An interrupted update or repair: continue as a maintenance of that kind,
  // restarting at its end the workers it had recorded as active.
  std::optional<RunKind> maintenance;
  std::vector<std::string> recordedWorkers;
};

// The recovery at the start of `install`: loads the journal (one that cannot
// be read is refused with its console and log lines, naming the file and
// what to do; nothing is changed) and, for an interrupted new installation,
// rollback or removal, finishes the removals (workers, units, installation
// root) with one console line.
InstallRecovery recoverForInstall(Run& run);

// The recovery at the start of `uninstall`: loads the journal (a damaged one
// is reported with a warning and removed with the state folder at the end)
// and shows one line for an interrupted run. True when such a run was found:
// the removal then counts a unit already removed as removed.
bool recoverForUninstall(Run& run);

}  // namespace qv6
