#include "flows/maintenance.h"

#include "host/interrupt.h"

#include <algorithm>
#include <string>
#include <vector>

#include "console/console.h"
#include "deploy/copy_files.h"
#include "flows/record_installation.h"
#include "flows/recovery.h"
#include "host/command_runner.h"
#include "host/layout.h"
#include "host/service_units.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

using console::kDetail;
using console::kDone;
using console::kError;
using console::kStep;

// The closing lines of a failed step: ERROR, what failed, the reason, and
// what to do by hand. Returns the exit status.
int stopHere(std::string_view what, const Error& err, std::string_view advice) {
  console::printLine({kError});
  console::printLine({kDetail, what});
  console::printLine({"<red>!!</> Reason:", err.text()});
  console::printLine({kDetail, advice});
  return 1;
}

// Stops one of the two fixed services; `label` is "Web/REST" or "MarloDB".
int stopService(const std::string& unit, std::string_view label) {
  logger::Info("Stopping the \"{}\" system service... ", label);
  console::printf("{} Stopping the \"{}\" system service... ", kStep, label);
  if (auto err = sysStopService(unit)) {
    logger::Error("Unable to stop service {}: {}", unit, err.text());
    return stopHere(fmt::format("Unable to stop service {}", unit), err, "Please stop it manually and try again");
  }
  logger::Info("Service {} stopped", unit);
  console::printLine({kDone});
  return 0;
}

int startService(const std::string& unit, std::string_view label) {
  logger::Info("Starting the \"{}\" system service... ", label);
  console::printf("{} Starting the \"{}\" system service... ", kStep, label);
  if (auto err = sysStartService(unit)) {
    logger::Error("Unable to start service {}: {}", unit, err.text());
    return stopHere(fmt::format("Unable to start service {}", unit), err, "Please start it manually and try again");
  }
  logger::Info("Service {} started", unit);
  console::printLine({kDone});
  return 0;
}

// The steps of a maintenance, each recorded in the run journal before it
// changes the host. `failures` counts the workers that did not start again.
int maintenanceSteps(const PayloadTree& payload, bool repair, const std::vector<std::string>& recordedWorkers,
                     int& failures) {
  holdSignals();
  // 1. The active workers, remembered for the restart at the end.
  logger::Info("Stopping all running \"worker\" system services...");
  console::printLine({kStep, "Stopping all running \"worker\" system services... "});
  auto active = sysGetActiveWorkers();
  if (!active) {
    logger::Error("Unable to get the list of active \"worker\" services: {}", active.error().text());
    return stopHere("Unable to get the list of active \"worker\" services", active.error(),
                    "Please stop them manually and try again");
  }
  std::vector<std::string> workers = std::move(*active);
  logger::Info("Active \"worker\" services: {}", logger::list(workers));
  if (!recordedWorkers.empty()) {
    // A maintenance that was cut off had stopped these: those that still
    // exist are started again at the end, besides those active now.
    auto all = sysGetAllWorkers();
    for (const std::string& worker : recordedWorkers) {
      const bool exists = all && std::find(all->begin(), all->end(), worker) != all->end();
      if (exists && std::find(workers.begin(), workers.end(), worker) == workers.end()) workers.push_back(worker);
    }
    std::sort(workers.begin(), workers.end());
    logger::Info("With the workers the interrupted run recorded: {}", logger::list(workers));
  }
  if (auto err = beginRun(repair ? RunKind::Repair : RunKind::Update,
                          "Stopping all running \"worker\" system services", workers)) {
    return stopHere("Unable to write the run journal", err, "Please check " + layout::kStateDir + " and try again");
  }
  for (const std::string& worker : workers) {
    logger::Debug("Stopping service {}", worker);
    console::printf("{} Stopping service {} ", kStep, worker);
    if (auto err = sysStopService(worker)) {
      logger::Error("Unable to stop service {}: {}", worker, err.text());
      return stopHere(fmt::format("Unable to stop service {}", worker), err, "Please stop it manually and try again");
    }
    console::printLine({kDone});
  }
  logger::Info("All \"worker\" services stopped");
  if (stopIfSignalled("Stopping all running \"worker\" system services")) return 1;

  // 2, 3. Web/REST, then the database.
  recordStep("Stopping Web/REST service");
  if (int status = stopService(layout::kWebRestUnit, "Web/REST")) return status;
  if (stopIfSignalled("Stopping Web/REST service")) return 1;
  recordStep("Stopping MarloDB service");
  if (int status = stopService(layout::kDatabaseUnit, "MarloDB")) return status;
  if (stopIfSignalled("Stopping MarloDB service")) return 1;

  // 4. The files.
  recordStep("Copying new files and directories");
  logger::Info("Copying new files and directories from the installation package to the installation folders...");
  console::printLine(
      {kStep, "Copying new files and directories from the installation package to the installation folders... "});
  if (auto err = copyFiles(payload, !repair)) {
    logger::Error("Error copying files: {}", err.text());
    console::printLine({kError});
    console::printLine({"<red>!!</> Error copying files:", err.text()});
    return 1;
  }
  logger::Info("Files copied, ready to restart services");
  console::printLine({kStep, "Files copied, ready to restart services"});
  if (stopIfSignalled("Copying new files and directories")) return 1;

  // 5. The database.
  recordStep("Starting MarloDB service");
  if (int status = startService(layout::kDatabaseUnit, "MarloDB")) return status;
  if (stopIfSignalled("Starting MarloDB service")) return 1;

  // 6. Database maintenance with Web/REST stopped.
  recordStep("Running database maintenance tasks");
  logger::Info("Running database maintenance tasks...");
  console::printf("{} Running database maintenance tasks... ", kStep);
  if (CommandResult run = executeCommand(layout::kWebRest, {"dbcmd", "--all"}); run.error) {
    logger::Error("Error running database maintenance tasks: {}", run.error.text());
    console::printLine({kError});
    console::printLine({"<red>!!</> Error running database maintenance tasks:", run.error.text()});
    console::printLine({kDetail, "Please run them manually and try again"});
    return 1;
  }
  logger::Info("Database maintenance tasks completed");
  console::printLine({kDone});
  if (stopIfSignalled("Running database maintenance tasks")) return 1;

  // 7. Web/REST.
  recordStep("Starting Web/REST service");
  if (int status = startService(layout::kWebRestUnit, "Web/REST")) return status;
  if (stopIfSignalled("Starting Web/REST service")) return 1;

  // 8. The workers that were running before.
  recordStep("Starting all running \"worker\" system services");
  logger::Info("Starting all running \"worker\" system services... ");
  console::printLine({kStep, "Starting all running \"worker\" system services... "});
  for (const std::string& worker : workers) {
    logger::Info("Starting service `{}`", worker);
    console::printf("{} Starting service `{}`... ", kStep, worker);
    if (auto err = sysStartService(worker)) {
      logger::Error("Unable to start service {}: {}", worker, err.text());
      console::printLine({kError});
      ++failures;
      continue;
    }
    logger::Info("Service `{}` started", worker);
    console::printLine({kDone});
  }

  return 0;
}

}  // namespace

int update(const PayloadTree& payload, bool repair, const std::vector<std::string>& recordedWorkers) {
  int failures = 0;
  const int status = maintenanceSteps(payload, repair, recordedWorkers, failures);
  if (status != 0) {
    if (auto err = endRun("failure")) {
      console::printLine({"<red>!!</> Could not flush the written files to disk:", err.text()});
    }
    return status;
  }
  // The installation's record of what this maintenance deployed.
  if (auto err = recordInstallation(false)) {
    console::printLine({"<yellow>!!</> Could not write the installation record:", err.text()});
  }

  // 9. Report.
  if (failures > 0) {
    console::printLine({"<red>!!</> Unable to start", std::to_string(failures), "worker service(s)"});
    console::printLine({kDetail, "Please start them manually"});
    logger::Warn("Maintenance completed with errors.");
    console::printStyledLine(console::Style::Error, {"Maintenance completed with errors."});
  } else {
    logger::Info("Maintenance completed successfully.");
    console::printStyledLine(console::Style::Success, {"Maintenance completed successfully."});
  }
  if (auto err = endRun(failures > 0 ? "completed-with-errors" : "success")) {
    console::printLine({"<red>!!</> Could not flush the written files to disk:", err.text()});
    return 1;
  }
  return 0;
}

}  // namespace qv6
