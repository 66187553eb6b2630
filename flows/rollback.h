// Undoing a failed new installation, and the plain removal of the
// installation root that the removal sequence shares.
#pragma once

#include "base/error.h"
#include "flows/root_snapshot.h"

namespace qv6 {

// Removes every worker unit, the Web/REST unit, the database unit and what
// the run made at and below the installation root (the whole root when
// `before` records none there; otherwise only what `before` does not name),
// in that order, unless the norollback setting is true. Never fails: every
// problem becomes a Warn line and the next item follows. Prints the
// rollback's console lines.
void sysRollbackInstall(const RootSnapshot& before);

// Removes the installation root with everything below it, never following a
// symbolic link and never leaving its file system; a root on which a file
// system is mounted is emptied and left in place. A missing root is no
// error; otherwise the first error met, after removing all it could.
Error sysRemoveInstalledFiles();

}  // namespace qv6
