#include "flows/rollback.h"

#include <string>
#include <vector>

#include "base/settings.h"
#include "console/console.h"
#include "files/remove_tree.h"
#include "host/layout.h"
#include "host/service_units.h"
#include "logger/logger.h"

namespace qv6 {

void sysRemoveUnits() {
  std::vector<std::string> workers;
  if (auto listed = sysGetAllWorkers(); listed) {
    workers = std::move(*listed);
  } else {
    logger::Warn("Error getting all workers: {}", listed.error().text());
  }
  for (const std::string& unit : workers) {
    if (auto err = sysStopAndRemoveSvc(unit)) {
      logger::Warn("Error stopping and removing service {}: {}", unit, err.text());
    }
  }
  for (const std::string* unit : {&layout::kWebRestUnit, &layout::kDatabaseUnit}) {
    if (auto err = sysStopAndRemoveSvc(*unit)) {
      logger::Warn("Error stopping and removing service {}: {}", *unit, err.text());
    }
  }
}

void sysRemoveInstallation(const RootSnapshot& before) {
  sysRemoveUnits();
  if (auto err = removeWhatTheRunMade(layout::kRoot, before)) {
    logger::Warn("Error removing directory {}: {}", layout::kRoot, err.text());
  }
}

void sysRollbackInstall(const RootSnapshot& before) {
  logger::Trace("+sysRollbackInstall");
  if (settings().flag(key::kNoRollback)) {
    logger::Warn("Rollback disabled, not removing installed files");
    logger::Trace("-sysRollbackInstall");
    return;
  }
  console::printf("{} Rolling back installation...", console::kStep);
  sysRemoveInstallation(before);
  console::printLine({console::kDone});
  console::printStyledLine(console::Style::Error, {"Quorvane installation failed"});
  logger::Trace("-sysRollbackInstall");
}

Error sysRemoveInstalledFiles() {
  logger::Trace("+sysRemoveInstalledFiles");
  // A file system mounted at the root (a bind mount of a folder on another
  // disk) is emptied and stays: its mount is the operator's.
  auto mounted = isMountRoot(layout::kRoot);
  Error err = mounted && *mounted ? removeCreatedBelow(layout::kRoot, [](std::string_view) { return false; })
                                  : removeTree(layout::kRoot);
  logger::Trace("-sysRemoveInstalledFiles");
  return err;
}

}  // namespace qv6
