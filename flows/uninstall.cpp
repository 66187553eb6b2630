#include "flows/uninstall.h"

#include <string>
#include <vector>

#include "base/exit_status.h"
#include "base/settings.h"
#include "console/console.h"
#include "console/yes_no.h"
#include "flows/host_checks.h"
#include "flows/host_system.h"
#include "flows/key_pin.h"
#include "flows/recovery.h"
#include "host/layout.h"
#include "host/service_units.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

using console::kDetail;
using console::kDone;
using console::kError;
using console::kStep;

// Asks before anything is removed; true to go on.
bool confirmed(const RunSettings& settings) {
  if (settings.silentUninstall) return true;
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

std::vector<std::string> listWorkers(System& system) {
  logger::Info("Retrieving list of all `worker` services");
  auto workers = system.allWorkers();
  if (workers) return std::move(*workers);
  console::printLine({"<yellow>**</> Warning, could not enumerate workers:", workers.error().text()});
  logger::Warn("Could not enumerate workers: {}", workers.error().text());
  return {};
}

// Returns the number of failures.
int removeWorkers(System& system, const std::vector<std::string>& workers) {
  int failures = 0;
  for (const std::string& worker : workers) {
    console::printf("{} Stopping and removing worker service `{}`... ", kStep, worker);
    logger::Info("Stopping and removing worker service `{}`", worker);
    if (auto err = system.stopAndRemoveService(worker)) {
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

// Finishing a removal that was cut off: a unit whose file is gone and that
// is not running was removed by that run.
bool removedBefore(System& system, const std::string& unit) {
  return system.pathMissing(ServiceOptions{}.unitDir + "/" + unit + ".service") && !system.serviceActive(unit);
}

// One of the two fixed services; returns the number of failures.
int removeService(System& system, const std::string& unit, std::string_view label, bool recovering) {
  console::printf("{} Stopping and removing {} service... ", kStep, label);
  logger::Info("Stopping and removing {} service", label);
  if (recovering && removedBefore(system, unit)) {
    logger::Info("{} service was already removed", label);
  } else if (auto err = system.stopAndRemoveService(unit)) {
    console::printLine({kError});
    console::printLine({fmt::format("{} Error stopping {} service:", kDetail, label), err.text()});
    logger::Warn("Error stopping {} service: {}", label, err.text());
    return kExitFailure;
  }
  console::printLine({kDone});
  logger::Info("{} service stopped and removed", label);
  return kExitSuccess;
}

void postUninstall() {
  logger::Info("Performing post-uninstall tasks...");
  console::printf("{} Performing post-uninstall tasks... ", kStep);
  logger::Info("Post-uninstall tasks completed");
  console::printLine({kDone});
}

int removeFiles(System& system) {
  console::printf("{} Removing files and folders... ", kStep);
  logger::Info("Removing installation folder");
  if (auto err = system.removeInstalledFiles()) {
    console::printLine({kError});
    console::printLine({"<red>!!</> Error removing files and folders:", err.text()});
    logger::Warn("Error removing files and folders: {}", err.text());
    return kExitFailure;
  }
  console::printLine({kDone});
  logger::Info("Installation folder removed");
  return kExitSuccess;
}

// The durability step or the journal's end failed (the error's text says
// which): the removal is not known to be on disk. Returns the exit status.
int flushFailed(const Error& err) {
  console::printLine({kDetail, err.text()});
  return kExitFailure;
}

// The record goes with the root, also when a signal stops the removal right
// after, so that nothing reports an installation that is not there. Returns
// the number of failures.
int removeRecord(System& system) {
  if (auto err = system.removeRecord()) {
    console::printLine({"<red>!!</> Error removing the installation record:", err.text()});
    logger::Warn("Error removing the installation record: {}", err.text());
    return 1;
  }
  return 0;
}

}  // namespace

int uninstall(Run& run) {
  System& sys = run.system;
  if (checkRemovingProgram(sys)) return kExitFailure;
  const bool recovering = recoverForUninstall(run);
  if (!confirmed(run.settings)) return kExitSuccess;
  sys.holdSignals();
  if (auto err = run.journal.begin(RunKind::Removal, "Stopping and removing worker services")) {
    console::printLine({"<red>!!</> Could not write the run journal:", err.text()});  // the removal goes on
  }

  // A run stopped by a signal ends as a failure in the journal.
  auto stopped = [&run](std::string_view step) {
    if (!stopIfSignalled(run.system, step)) return false;
    (void)run.journal.end("failure");
    return true;
  };
  int failures = removeWorkers(sys, listWorkers(sys));
  if (stopped("Stopping and removing worker services")) return kExitFailure;
  run.journal.record("Stopping and removing Web/REST service");
  failures += removeService(sys, layout::kWebRestUnit, "Web/REST", recovering);
  if (stopped("Stopping and removing Web/REST service")) return kExitFailure;
  run.journal.record("Stopping and removing MarloDB service");
  failures += removeService(sys, layout::kDatabaseUnit, "MarloDB", recovering);
  if (stopped("Stopping and removing MarloDB service")) return kExitFailure;
  postUninstall();
  run.journal.record("Removing files and folders");
  failures += removeFiles(sys);
  failures += removeRecord(sys);
  if (stopped("Removing files and folders")) return kExitFailure;

  if (failures > 0) {
    console::printStyledLine(console::Style::Error, {"Uninstallation completed with errors."});
    logger::Warn("Uninstallation completed with errors");
    if (auto err = run.journal.end("completed-with-errors")) return flushFailed(err);
  } else {
    console::printStyledLine(console::Style::Success, {"Uninstallation completed successfully."});
    logger::Info("Uninstallation completed successfully");
    // Everything else is gone: the state folder goes last.
    if (auto err = run.journal.endRemovalAndForget()) return flushFailed(err);
  }
  return kExitSuccess;
}

int Uninstall() {
  return runOnHost("uninstall", "Starting uninstaller", "Uninstaller", uninstall);
}

}  // namespace qv6
