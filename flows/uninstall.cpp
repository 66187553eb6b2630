#include "flows/uninstall.h"

#include <string>
#include <vector>

#include "base/settings.h"
#include "console/banner.h"
#include "console/console.h"
#include "console/yes_no.h"
#include "flows/host_checks.h"
#include "flows/record_installation.h"
#include "flows/rollback.h"
#include "host/interrupt.h"
#include "host/layout.h"
#include "host/run_lock.h"
#include "host/service_units.h"
#include "logger/log_setup.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

using console::kDetail;
using console::kDone;
using console::kError;
using console::kStep;

// Asks before anything is removed; true to go on.
bool confirmed() {
  if (settings().flag(key::kSilentUninstall)) return true;
  console::printStyledLine(console::Style::Error, {"** PLEASE READ CAREFULLY **"});
  console::printPlainLine("This will uninstall Quorvane from your system,");
  console::printPlainLine("including its configuration and back-end database.");
  console::printPlainLine("This operation cannot be undone.");
  logger::Info("Asking user for confirmation");
  if (yesNo("Are you sure you want to continue?")) return true;
  console::printStyledLine(console::Style::Info, {"Uninstallation aborted."});
  logger::Info("Uninstallation aborted by user");
  return false;
}

std::vector<std::string> listWorkers() {
  logger::Info("Retrieving list of all `worker` services");
  auto workers = sysGetAllWorkers();
  if (workers) return std::move(*workers);
  console::printLine({"<yellow>**</> Warning, could not enumerate workers:", workers.error().text()});
  logger::Warn("Could not enumerate workers: {}", workers.error().text());
  return {};
}

// Returns the number of failures.
int removeWorkers(const std::vector<std::string>& workers) {
  int failures = 0;
  for (const std::string& worker : workers) {
    console::printf("{} Stopping and removing worker service `{}`... ", kStep, worker);
    logger::Info("Stopping and removing worker service `{}`", worker);
    if (auto err = sysStopAndRemoveSvc(worker)) {
      console::printLine({kError});
      console::printLine({"<red>!!</> Error stopping worker", worker, err.text()});
      logger::Warn("Error stopping worker `{}`: {}", worker, err.text());
      ++failures;
      continue;
    }
    console::printLine({kDone});
    logger::Info("Worker service `{}` stopped and removed", worker);
  }
  return failures;
}

// One of the two fixed services; returns the number of failures.
int removeService(const std::string& unit, std::string_view label) {
  console::printf("{} Stopping and removing {} service... ", kStep, label);
  logger::Info("Stopping and removing {} service", label);
  if (auto err = sysStopAndRemoveSvc(unit)) {
    console::printLine({kError});
    console::printLine({fmt::format("{} Error stopping {} service:", kDetail, label), err.text()});
    logger::Warn("Error stopping {} service: {}", label, err.text());
    return 1;
  }
  console::printLine({kDone});
  logger::Info("{} service stopped and removed", label);
  return 0;
}

void postUninstall() {
  logger::Info("Performing post-uninstall tasks...");
  console::printf("{} Performing post-uninstall tasks... ", kStep);
  logger::Info("Post-uninstall tasks completed");
  console::printLine({kDone});
}

int removeFiles() {
  console::printf("{} Removing files and folders... ", kStep);
  logger::Info("Removing installation folder");
  if (auto err = sysRemoveInstalledFiles()) {
    console::printLine({kError});
    console::printLine({"<red>!!</> Error removing files and folders:", err.text()});
    logger::Warn("Error removing files and folders: {}", err.text());
    return 1;
  }
  console::printLine({kDone});
  logger::Info("Installation folder removed");
  return 0;
}

}  // namespace

int Uninstall() {
  initInstallerLog();
  logger::Info("Starting uninstaller");
  printBanner("Uninstaller");
  auto lock = takeRunLockOrRefuse();
  if (!lock) return 1;
  if (refuseLinkedRoot()) return 1;
  if (!confirmed()) return 0;
  holdSignals();

  int failures = removeWorkers(listWorkers());
  if (stopIfSignalled("Stopping and removing worker services")) return 1;
  failures += removeService(layout::kWebRestUnit, "Web/REST");
  if (stopIfSignalled("Stopping and removing Web/REST service")) return 1;
  failures += removeService(layout::kDatabaseUnit, "MarloDB");
  if (stopIfSignalled("Stopping and removing MarloDB service")) return 1;
  postUninstall();
  failures += removeFiles();
  if (stopIfSignalled("Removing files and folders")) return 1;
  if (auto err = removeInstallationRecord()) {
    console::printLine({"<red>!!</> Error removing the installation record:", err.text()});
    logger::Warn("Error removing the installation record: {}", err.text());
    ++failures;
  }

  if (failures > 0) {
    console::printStyledLine(console::Style::Error, {"Uninstallation completed with errors."});
    logger::Warn("Uninstallation completed with errors");
  } else {
    console::printStyledLine(console::Style::Success, {"Uninstallation completed successfully."});
    logger::Info("Uninstallation completed successfully");
  }
  return 0;
}

}  // namespace qv6
