// The `rollback` driver: the operator's return of the installation to the
// previous version an update or repair kept (README, "Safe updates").
#pragma once

#include "flows/steps.h"

namespace qv6 {

// The whole work of `rollback`: log set-up, banner, setup lock, then
// rollBackToPrevious. Returns the exit status.
int Rollback();

// What follows the lock: refused (exit 1, nothing changed) when no version
// is kept, when a run never ended (but for an earlier `rollback`, which is
// finished), or with `--database` when no database snapshot was kept with
// the version; then the y/N question (not with --silent; declined: exit 0),
// and the rollback itself: every unit stopped, the kept tree exchanged in,
// its configuration and unit files (and with --database its database)
// restored from the snapshot kept with it, the database, Web/REST and the
// workers that ran started and watched for the health window, the record
// naming the version. Returns the exit status.
int rollBackToPrevious(Run& run);

}  // namespace qv6
