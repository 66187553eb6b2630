// Undoing a failed new installation, and the plain removal of the
// installation root that the removal sequence shares.
#pragma once

#include "base/error.h"

namespace qv6 {

// Removes every worker unit, the Web/REST unit, the database unit and the
// installation root, in that order, unless the norollback setting is true.
// Never fails: every problem becomes a Warn line and the next item follows.
// Prints the rollback's console lines.
void sysRollbackInstall();

// The rollback's removals: every worker unit, the Web/REST unit, the
// database unit and the installation root, in that order. Never fails: every
// problem becomes a Warn line and the next item follows. Prints nothing.
// Also finishes the removals of a run that was cut off (flows/recovery.h).
void sysRemoveInstallation();

// Removes the installation root with everything below it, never following a
// symbolic link and never leaving its file system. A missing root is no
// error; otherwise the first error met, after removing all it could.
Error sysRemoveInstalledFiles();

}  // namespace qv6
