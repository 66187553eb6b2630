// The `install` driver: log, banner, lock, signature, payload, then a new
// installation or a maintenance.
#pragma once

#include <optional>

#include "flows/refusal.h"
#include "flows/steps.h"
#include "host/run_journal.h"

namespace qv6 {

// The whole work of `install`: log set-up, banner, setup lock, then
// installOrUpdate on the host with the command line's settings. Returns the
// exit status.
int InstallOrUpdate();

// What follows the lock: the self-signature check, the payload, the
// downgrade check and the recovery of an interrupted run, then a new
// installation, a maintenance or a refusal. Returns the exit status.
int installOrUpdate(Run& run);

// True when the run is a maintenance: the update or repair flag is set, or
// both installed server programs exist.
bool sysIsUpdate(System& system, const RunSettings& settings);

// The sequence an install run goes on with: a maintenance of the kind of
// the interrupted update or repair it continues (`continued`; --repair makes
// an update a repair), else a new installation unless `isUpdate`
// (sysIsUpdate), else a repair with --repair and an update without.
enum class Sequence { NewInstallation, Update, Repair };
Sequence chooseSequence(bool isUpdate, bool repairFlag, std::optional<RunKind> continued);

// A host that shows an installation is never handed to a new installation,
// whose rollback would remove it: the refusal names what was found.
std::optional<Refusal> existingInstallationRefusal(System& system);

}  // namespace qv6
