#include "flows/maintenance.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/exit_status.h"
#include "console/console.h"
#include "flows/record_installation.h"
#include "host/layout.h"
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
  return kExitFailure;
}

// Step 1: the workers active now, with those an interrupted maintenance had
// recorded that still exist, recorded as the run's start and stopped. The
// list for the restart at the end; nothing after a failure (its lines
// printed).
std::optional<std::vector<std::string>> stopWorkers(Run& run, bool repair,
                                                    const std::vector<std::string>& recordedWorkers) {
  System& sys = run.system;
  logger::Info("Stopping all running \"worker\" system services...");
  console::printLine({kStep, "Stopping all running \"worker\" system services... "});
  auto active = sys.activeWorkers();
  if (!active) {
    logger::Error("Unable to get the list of active \"worker\" services: {}", active.error().text());
    stopHere("Unable to get the list of active \"worker\" services", active.error(),
             "Please stop them manually and try again");
    return std::nullopt;
  }
  std::vector<std::string> workers = std::move(*active);
  logger::Info("Active \"worker\" services: {}", logger::list(workers));
  // Workers an earlier maintenance stopped and that have not run since
  // (remembered in the journal, or recorded by a run that was cut off):
  // those that still exist are started again at the end, besides those
  // active now.
  std::vector<std::string> remembered = run.journal.stoppedWorkers();
  remembered.insert(remembered.end(), recordedWorkers.begin(), recordedWorkers.end());
  if (!remembered.empty()) {
    auto all = sys.allWorkers();
    std::vector<std::string> added;
    for (const std::string& worker : remembered) {
      const bool exists = all && std::find(all->begin(), all->end(), worker) != all->end();
      if (exists && std::find(workers.begin(), workers.end(), worker) == workers.end()) {
        workers.push_back(worker);
        added.push_back(worker);
      }
    }
    std::sort(workers.begin(), workers.end());
    if (!added.empty()) {
      std::sort(added.begin(), added.end());
      logger::Info("Workers stopped by an earlier run, started again at the end: {}", logger::list(added));
      console::printLine({kStep, fmt::format("Workers stopped by an earlier run are started again at the end: {}",
                                             fmt::join(added, " "))});
    }
  }
  if (auto err = run.journal.begin(repair ? RunKind::Repair : RunKind::Update,
                                   "Stopping all running \"worker\" system services", workers)) {
    stopHere("Unable to write the run journal", err, "Please check " + layout::kStateDir + " and try again");
    return std::nullopt;
  }
  for (const std::string& worker : workers) {
    logger::Debug("Stopping service {}", worker);
    console::printf("{} Stopping service {} ", kStep, worker);
    if (auto err = sys.stopService(worker)) {
      logger::Error("Unable to stop service {}: {}", worker, err.text());
      stopHere(fmt::format("Unable to stop service {}", worker), err, "Please stop it manually and try again");
      return std::nullopt;
    }
    console::printLine({kDone});
  }
  logger::Info("All \"worker\" services stopped");
  return workers;
}

// Stopping or starting one of the two fixed services; `label` is "Web/REST"
// or "MarloDB".
Step stopping(Run& run, const std::string& unit, std::string_view label) {
  return {.journal = fmt::format("Stopping {} service", label),
          .log = fmt::format("Stopping the \"{}\" system service... ", label),
          .opening = fmt::format("Stopping the \"{}\" system service...", label),
          .failure = fmt::format("Unable to stop service {}", unit),
          .reasonLine = true,
          .advice = "Please stop it manually and try again",
          .success = fmt::format("Service {} stopped", unit),
          .action = [&run, &unit] { return run.system.stopService(unit); }};
}

Step starting(Run& run, const std::string& unit, std::string_view label) {
  return {.journal = fmt::format("Starting {} service", label),
          .log = fmt::format("Starting the \"{}\" system service... ", label),
          .opening = fmt::format("Starting the \"{}\" system service...", label),
          .failure = fmt::format("Unable to start service {}", unit),
          .reasonLine = true,
          .advice = "Please start it manually and try again",
          .success = fmt::format("Service {} started", unit),
          .action = [&run, &unit] { return run.system.startService(unit); }};
}

// Steps 2 to 7, between the workers' stop and their start, in their order.
std::vector<Step> maintenanceSteps(Run& run, const PayloadTree& payload, bool repair) {
  return {
      stopping(run, layout::kWebRestUnit, "Web/REST"),
      stopping(run, layout::kDatabaseUnit, "MarloDB"),
      {.journal = "Copying new files and directories",
       .log = "Copying new files and directories from the installation package to the installation folders...",
       .opening = "Copying new files and directories from the installation package to the installation folders... ",
       .form = Opening::Line,
       .failure = "Error copying files",
       .success = "Files copied, ready to restart services",
       .closing = fmt::format("{} Files copied, ready to restart services", kStep),
       .action = [&run, &payload, repair] { return run.system.copyPayload(payload, !repair); }},
      starting(run, layout::kDatabaseUnit, "MarloDB"),
      // With the database running and Web/REST stopped.
      {.journal = "Running database maintenance tasks",
       .log = "Running database maintenance tasks...",
       .opening = "Running database maintenance tasks...",
       .failure = "Error running database maintenance tasks",
       .advice = "Please run them manually and try again",
       .success = "Database maintenance tasks completed",
       .action = [&run] { return run.system.runProgram(layout::kWebRest, {"dbcmd", "--all"}).error; }},
      starting(run, layout::kWebRestUnit, "Web/REST"),
  };
}

// Step 8: the workers that were running before; those that did not start.
std::vector<std::string> startWorkers(Run& run, const std::vector<std::string>& workers) {
  run.journal.record("Starting all running \"worker\" system services");
  logger::Info("Starting all running \"worker\" system services... ");
  console::printLine({kStep, "Starting all running \"worker\" system services... "});
  std::vector<std::string> failed;
  for (const std::string& worker : workers) {
    logger::Info("Starting service `{}`", worker);
    console::printf("{} Starting service `{}`... ", kStep, worker);
    if (auto err = run.system.startService(worker)) {
      logger::Error("Unable to start service {}: {}", worker, err.text());
      console::printLine({kError});
      failed.push_back(worker);
      continue;
    }
    logger::Info("Service `{}` started", worker);
    console::printLine({kDone});
  }
  run.journal.workersStarted(failed);
  return failed;
}

// The whole sequence; `failures` counts the workers that did not start
// again. A signal held during a step stops the run once the step has ended.
int maintenanceSequence(Run& run, const PayloadTree& payload, bool repair,
                        const std::vector<std::string>& recordedWorkers, int& failures) {
  run.system.holdSignals();
  auto workers = stopWorkers(run, repair, recordedWorkers);
  if (!workers) return kExitFailure;
  if (stopIfSignalled(run.system, "Stopping all running \"worker\" system services")) return kExitFailure;
  const StepPolicy policy{.afterStep = [&run](const Step& step) { return stopIfSignalled(run.system, step.journal); }};
  if (int status = runSteps(run, maintenanceSteps(run, payload, repair), policy)) return status;
  failures = static_cast<int>(startWorkers(run, *workers).size());
  return kExitSuccess;
}

}  // namespace

int update(Run& run, const PayloadTree& payload, bool repair, const std::vector<std::string>& recordedWorkers) {
  int failures = 0;
  const int status = maintenanceSequence(run, payload, repair, recordedWorkers, failures);
  if (status != 0) {
    if (auto err = run.journal.end("failure")) console::printLine({kDetail, err.text()});
    return status;
  }
  if (failures > 0) {
    console::printLine({"<red>!!</> Unable to start", std::to_string(failures), "worker service(s)"});
    console::printLine({kDetail, "Please start them manually"});
  }
  // The installation's record of what this maintenance deployed; without it
  // (or without the journal's end) the run is not reported as done.
  Error recordError = recordInstallation(run.system, run.settings, false, {}, run.keyPin);
  if (recordError) console::printLine({"<red>!!</> Could not write the installation record:", recordError.text()});
  Error closed = run.journal.end(recordError ? "failure" : failures > 0 ? "completed-with-errors" : "success");
  if (closed) console::printLine({kDetail, closed.text()});
  if (recordError || closed) {
    console::printLine({kDetail, fmt::format("The maintenance is done, but setup could not record it; fix what is "
                                             "named above in {}, then run \"qv6-setup install\" again",
                                             layout::kStateDir)});
    logger::Error("Maintenance not recorded, setup ends with a failure");
    return kExitFailure;
  }

  // 9. Report.
  if (failures > 0) {
    logger::Warn("Maintenance completed with errors.");
    console::printStyledLine(console::Style::Error, {"Maintenance completed with errors."});
  } else {
    logger::Info("Maintenance completed successfully.");
    console::printStyledLine(console::Style::Success, {"Maintenance completed successfully."});
  }
  return kExitSuccess;
}

}  // namespace qv6
