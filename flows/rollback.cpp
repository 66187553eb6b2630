/*
 * Takes a failed or cut-off new installation off the host, services before files. The three
 * functions are layers: the outer one adds the norollback switch and the console lines, the inner
 * ones print nothing, so the recovery can reuse them. A failed step is logged and passed over, so
 * one stuck unit does not keep the rest in place.
 */
#include "flows/rollback.h"

#include <string>
#include <vector>

#include "console/console.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {

void sysRemoveUnits(System& system) {
  std::vector<std::string> workers;
  // When the listing fails the worker list stays empty, and the Web/REST and database units are
  // still removed below.
  if (auto listed = system.allWorkers(); listed) {
    workers = std::move(*listed);
  } else {
    logger::Warn("Error getting all workers: {}", listed.error().text());
  }
  for (const std::string& unit : workers) {
    if (auto err = system.stopAndRemoveService(unit)) {
      logger::Warn("Error stopping and removing service {}: {}", unit, err.text());
    }
  }
  for (const std::string* unit : {&layout::kWebRestUnit, &layout::kDatabaseUnit}) {
    if (auto err = system.stopAndRemoveService(*unit)) {
      logger::Warn("Error stopping and removing service {}: {}", *unit, err.text());
    }
  }
}

void sysRemoveInstallation(System& system, const RootSnapshot& before) {
  // Services are stopped first so that they do not go on using files below the root while these
  // are removed.
  sysRemoveUnits(system);
  if (auto err = system.removeRunsWork(before)) {
    logger::Warn("Error removing directory {}: {}", layout::kRoot, err.text());
  }
}

void sysRollbackInstall(Run& run, const RootSnapshot& before) {
  logger::Trace("+sysRollbackInstall");
  if (run.settings.noRollback) {
    logger::Warn("Rollback disabled, not removing installed files");
    logger::Trace("-sysRollbackInstall");
    return;
  }
  logger::journalEvent(logger::Level::Warn, logger::MessageId::Rollback, "Rolling back the failed new installation");
  console::printf("{} Rolling back installation...", console::kStep);
  sysRemoveInstallation(run.system, before);
  console::printLine({console::kDone});
  console::printStyledLine(console::Style::Error, {"Quorvane installation failed"});
  logger::Trace("-sysRollbackInstall");
}

}  // namespace qv6
