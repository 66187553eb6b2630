// The `uninstall` driver and the removal sequence.
#pragma once

#include "flows/steps.h"

namespace qv6 {

// The whole work of `uninstall`: log set-up, banner, confirmation, removal of
// every unit and of the installation root. Returns the exit status.
int Uninstall();

// What follows the lock: the recovery's line, the confirmation, then the
// removal of every unit and of the installation root; every step is tried.
// Returns the exit status.
int uninstall(Run& run);

}  // namespace qv6
