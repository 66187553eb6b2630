// Undoing a failed new installation: the units, then what the run made at
// and below the installation root.
#pragma once

#include "flows/steps.h"
#include "host/root_snapshot.h"

namespace qv6 {

// Removes every worker unit, the Web/REST unit, the database unit and what
// the run made at and below the installation root (the whole root when
// `before` records none there; otherwise only what `before` does not name),
// in that order, unless the norollback setting is true. Never fails: every
// problem becomes a Warn line and the next item follows. Prints the
// rollback's console lines.
void sysRollbackInstall(Run& run, const RootSnapshot& before);

// Stops and removes every worker unit, the Web/REST unit and the database
// unit, in that order. Never fails: every problem becomes a Warn line and
// the next unit follows. Prints nothing.
void sysRemoveUnits(System& system);

// The rollback's removals: the units (sysRemoveUnits), then what the run
// made at and below the installation root, as `before` tells. Never fails:
// every problem becomes a Warn line. Prints nothing. Also finishes the
// rollback of a new installation that was cut off (flows/recovery.h).
void sysRemoveInstallation(System& system, const RootSnapshot& before);

}  // namespace qv6
