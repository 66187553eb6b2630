// The `install` driver: log, banner, lock, signature, payload, then a new
// installation or a maintenance.
#pragma once

#include "flows/steps.h"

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

}  // namespace qv6
