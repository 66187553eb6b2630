// The run journal as the runs use it: what each run records before each
// step that changes the host, how it records its end, and what the next
// `install` or `uninstall` does about a run that never ended (README,
// "Run journal and recovery").
//
// One journal per process: the drivers load it once, after the run lock and
// the signature check; the sequences then record their steps through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/root_snapshot.h"
#include "host/run_journal.h"

namespace qv6 {

// Reads the journal of the state folder. A journal that cannot be read, is
// not a regular file or has an unknown format: the refusal's console and log
// lines (naming the file and what to do), and false; nothing is changed.
bool loadJournalOrRefuse();

// The run that the loaded journal shows in progress: one that never ended.
std::optional<JournalRun> interruptedRun();

// What `install` continues with after its recovery.
struct InstallRecovery {
  bool refused = false;  // the journal could not be read: exit 1
  // An interrupted update or repair: continue as a maintenance of that kind,
  // restarting at its end the workers it had recorded as active.
  std::optional<RunKind> maintenance;
  std::vector<std::string> recordedWorkers;
};

// The recovery at the start of `install`: loads the journal and, for an
// interrupted new installation, rollback or removal, finishes the removals
// (workers, units, installation root) with one console line.
InstallRecovery recoverForInstall();

// The recovery at the start of `uninstall`: loads the journal (a damaged one
// is reported with a warning and removed with the state folder at the end)
// and shows one line for an interrupted run. True when such a run was found:
// the removal then counts a unit already removed as removed.
bool recoverForUninstall();

// Records the start of a run of `kind` at `step` (a maintenance with the
// workers active when it began, a new installation with what the root held
// before it); the run must not start when this fails.
Error beginRun(RunKind kind, std::string_view step, const std::vector<std::string>& activeWorkers = {},
               std::optional<RootSnapshot> rootBefore = std::nullopt);

// Records the step that is about to change the host (a failed write is a
// Warn line: the run goes on, the kind recorded is what recovery needs).
void recordStep(std::string_view step);

// Records that the new installation in progress is being rolled back.
void recordRollback();

// Ends the run begun: makes what it wrote durable (one syncfs per file
// system), then records no run in progress and the last run with `result`
// ("success", "failure", "completed-with-errors"). The durability step's
// error, if any (the journal then records "failure"). No run begun: nothing.
Error endRun(std::string_view result);

// After a removal that completed without errors: makes it durable and
// removes the state folder, last.
Error endRemovalAndForget();

}  // namespace qv6
