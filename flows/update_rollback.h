// The rollback of an update or repair run with --rollback-on-failure: the
// run keeps, until its new version has stayed up for the health window, all
// that brings the old one back (the old tree in the staging folder, the
// snapshot of the database, its configuration and the unit files, the
// journal naming both), and on a failure, a stop signal or a health check
// that fails, it brings the old version back and starts it. The recovery of
// the next `install` does the same for a run that was cut off before its
// health check passed (flows/recovery.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flows/steps.h"
#include "host/run_journal.h"

namespace qv6 {

struct UpdateRollback {
  std::string from;    // the version brought back
  std::string to;      // the version that failed
  std::string reason;  // why
  std::optional<JournalExchange> exchange;  // the entries exchanged, when the exchange had begun
  std::vector<ExchangeEntry> snapshot;      // the snapshot's copies, when it was taken
  std::vector<std::string> workers;         // the workers that ran before the run
  // The operator's rollback to the kept previous version: the kept tree and
  // snapshot are moved in place first, and the run succeeds when it is back.
  bool asked = false;
};

// Stops what the run started, puts the old tree, the snapshot and the unit
// files back, starts the database, Web/REST and `workers`, and watches them
// for the health window, each action logged and the journal marking the
// rollback first, so that a rollback cut off is done again by the next run.
// Then "!! The update to <to> failed: <reason>" and either "!! Version <from>
// was restored and is running" (the run ends rolled-back) or the reason it
// could not be and what to do (the run stays in progress, for the next
// `install` to finish). Returns the exit status: 1. The operator's rollback
// (`asked`) prints no failure of an update, records the version brought
// back, and returns 0 once it runs.
int rollBackUpdate(Run& run, const UpdateRollback& rollback);

}  // namespace qv6
