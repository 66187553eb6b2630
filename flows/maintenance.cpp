#include "flows/maintenance.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/exit_status.h"
#include "console/console.h"
#include "console/progress_bar.h"
#include "flows/new_install.h"
#include "flows/record_installation.h"
#include "flows/update_rollback.h"
#include "host/interrupt.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {

std::vector<std::string> rememberedWorkers(const RunJournal& journal, const std::vector<std::string>& recordedWorkers) {
  std::vector<std::string> remembered = journal.stoppedWorkers();
  remembered.insert(remembered.end(), recordedWorkers.begin(), recordedWorkers.end());
  return remembered;
}

StagingRoom stagingRoom(const PayloadManifest& manifest, bool keepConfig) {
  constexpr std::uint64_t kBlock = 4096;
  StagingRoom room{.bytes = 0, .entries = 3 + manifest.folders.size()};  // the staging folder, its bin and data
  room.bytes = kBlock * room.entries;
  for (const ManifestFile& file : manifest.files) {
    const layout::PayloadPlace* place = layout::placeOf(file.path);
    if (keepConfig && place != nullptr && place->placement == layout::Placement::Config) continue;
    room.bytes += (file.size + kBlock - 1) / kBlock * kBlock;
    ++room.entries;
  }
  return room;
}

std::optional<Refusal> stagingRefusal(const StagingRoom& room, const FreeSpace& free) {
  if (free.bytes >= room.bytes && free.inodes >= room.entries) return std::nullopt;
  auto size = [](std::uint64_t n) {
    std::string text = humanBytes(static_cast<double>(n));
    text.erase(0, text.find_first_not_of(' '));
    return text;
  };
  const std::string text = fmt::format(
      "Not enough free space in {} for the new files, setup cannot continue: they need {} in {} files and folders, "
      "{} free and room for {} files and folders",
      layout::kRoot, size(room.bytes), room.entries, size(free.bytes), free.inodes);
  return Refusal{.reason = "space",
                 .text = text,
                 .details = {"Nothing was stopped or changed; make room on that file system, then run setup again"},
                 .logLine = fmt::format("{} ({} bytes needed, {} free)", text, room.bytes, free.bytes)};
}

WorkerList workersToRestart(std::vector<std::string> active, const std::vector<std::string>& remembered,
                            const std::vector<std::string>& existing) {
  WorkerList list{.workers = std::move(active)};
  if (remembered.empty()) return list;
  for (const std::string& worker : remembered) {
    const bool exists = std::find(existing.begin(), existing.end(), worker) != existing.end();
    if (exists && std::find(list.workers.begin(), list.workers.end(), worker) == list.workers.end()) {
      list.workers.push_back(worker);
      list.added.push_back(worker);
    }
  }
  std::sort(list.workers.begin(), list.workers.end());
  std::sort(list.added.begin(), list.added.end());
  return list;
}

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
                                                    const std::vector<std::string>& recordedWorkers,
                                                    std::optional<JournalRollback> rollback) {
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
  logger::Info("Active \"worker\" services: {}", logger::list(*active));
  const std::vector<std::string> remembered = rememberedWorkers(run.journal, recordedWorkers);
  std::vector<std::string> existing;
  if (!remembered.empty()) {
    if (auto all = sys.allWorkers()) existing = std::move(*all);
  }
  WorkerList list = workersToRestart(std::move(*active), remembered, existing);
  std::vector<std::string> workers = std::move(list.workers);
  if (!list.added.empty()) {
    logger::Info("Workers stopped by an earlier run, started again at the end: {}", logger::list(list.added));
    console::printLine({kStep, fmt::format("Workers stopped by an earlier run are started again at the end: {}",
                                           fmt::join(list.added, " "))});
  }
  if (auto err = run.journal.begin(repair ? RunKind::Repair : RunKind::Update,
                                   "Stopping all running \"worker\" system services", workers, std::nullopt,
                                   std::move(rollback))) {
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

// The unit file of one of the two fixed services.
std::string unitFile(const std::string& unit) { return fmt::format("{}/{}.service", layout::kUnitDir, unit); }

// When the unit file of `unit` is gone, the way out of the failure it
// caused: the repair, which sets the service up again.
std::function<std::string()> missingUnitHint(Run& run, const std::string& unit) {
  return [&run, &unit]() -> std::string {
    const std::string file = unitFile(unit);
    if (!run.system.pathMissing(file)) return {};
    return fmt::format("{} is missing: run \"qv6-setup install --repair\" to set the service up again", file);
  };
}

// Stopping or starting one of the two fixed services; `label` is "Web/REST"
// or "MarloDB". A repair counts a unit whose file is gone as stopped (it
// writes the file again); an update stops there and names the repair.
Step stopping(Run& run, const std::string& unit, std::string_view label, bool repair) {
  return {.journal = fmt::format("Stopping {} service", label),
          .log = fmt::format("Stopping the \"{}\" system service... ", label),
          .opening = fmt::format("Stopping the \"{}\" system service...", label),
          .failure = fmt::format("Unable to stop service {}", unit),
          .reasonLine = true,
          .advice = "Please stop it manually and try again",
          .hint = missingUnitHint(run, unit),
          .success = fmt::format("Service {} stopped", unit),
          .action = [&run, &unit, repair]() -> Error {
            Error err = run.system.stopService(unit);
            if (err && repair && run.system.pathMissing(unitFile(unit))) {
              logger::Info("Service {} has no unit file ({}), counted as stopped", unit, err.text());
              return {};
            }
            return err;
          }};
}

Step starting(Run& run, const std::string& unit, std::string_view label) {
  return {.journal = fmt::format("Starting {} service", label),
          .log = fmt::format("Starting the \"{}\" system service... ", label),
          .opening = fmt::format("Starting the \"{}\" system service...", label),
          .failure = fmt::format("Unable to start service {}", unit),
          .reasonLine = true,
          .advice = "Please start it manually and try again",
          .hint = missingUnitHint(run, unit),
          .success = fmt::format("Service {} started", unit),
          .action = [&run, &unit] { return run.system.startService(unit); }};
}

// A repair sets the two services up again after the copy: the database
// registers its unit again when its file is gone, and the Web/REST unit is
// written again from the template, whatever the file holds now.
std::vector<Step> repairSteps(Run& run) {
  System& sys = run.system;
  std::vector<Step> steps;
  if (sys.pathMissing(unitFile(layout::kDatabaseUnit))) {
    steps.push_back(installDatabaseStep(sys));
  }
  steps.push_back({.journal = "Installing Web/REST service",
                   .log = "Installing Web/REST service...",
                   .opening = "Installing Quorvane's Web/REST service...",
                   .failure = "Error installing Web/REST service",
                   .success = "Web/REST service installed",
                   .action = [&sys] { return sys.installWebRestService(); }});
  return steps;
}

// What a maintenance carries from step to step: the top-level entries it
// replaced and, when it rolls back on failure, the exchange and the
// snapshot that bring the old version back, and the failure it stopped on.
struct MaintenanceState {
  bool rollBack = false;              // --rollback-on-failure
  std::vector<std::string> exchanged;  // the top-level entries replaced
  std::optional<JournalExchange> exchange;
  std::vector<ExchangeEntry> snapshot;
  bool snapshotBegun = false;  // from here on a failure brings the old version back
  std::string failure;         // the failed step's text and error
};

// Step 4's replacement of the installed files, whole or not at all: the
// payload is staged below the root, then each of its top-level entries is
// exchanged with the installed one, the journal naming the staged entries
// first, so that a run cut off at any point is undone by the next
// (flows/recovery.h). A failure puts every installed entry back: the files
// stay as they were. Once all are exchanged the replaced tree is set aside,
// unless the run may roll back: then the exchange stays in the journal and
// the replaced tree in the staging folder until the new version is proven.
Error replaceTree(Run& run, const PayloadTree& payload, bool keepConfig, MaintenanceState& state) {
  System& sys = run.system;
  auto staged = sys.stagePayload(payload, keepConfig);
  if (!staged) return staged.error();
  JournalExchange exchange{.entries = *staged};
  auto putBack = [&](const Error& cause) -> Error {
    if (Error undo = sys.undoExchange(exchange.entries)) {
      logger::Error("Could not put the installed files back, the next run finishes it: {}", undo.text());
      run.journal.leaveInProgress();
      return Error(fmt::format("{}; the installed files could not all be put back: {}", cause.text(), undo.text()));
    }
    logger::Info("The installed files were put back as they were");
    (void)run.journal.recordExchange(std::nullopt);
    return cause;
  };
  if (Error err = run.journal.recordExchange(exchange)) return putBack(err);
  logger::Info("Exchanging {} staged entries for the installed ones", exchange.entries.size());
  for (const ExchangeEntry& entry : exchange.entries) {
    exchange.at = entry.path;
    if (run.journal.recordExchange(exchange)) {
      // The staged inodes already recorded tell the next run what is where.
      logger::Warn("The run journal does not name the exchange of {}; its entries do", entry.path);
    }
    if (Error err = sys.exchangeEntry(entry)) {
      logger::Error("Could not exchange {}: {}", entry.path, err.text());
      return putBack(err);
    }
  }
  logger::Info("New files in place: {} entries exchanged", exchange.entries.size());
  for (const ExchangeEntry& entry : exchange.entries) state.exchanged.push_back(entry.path);
  if (state.rollBack) {
    state.exchange = std::move(exchange);
    return {};
  }
  // The new tree is in place: from here on an interrupted run keeps it.
  if (Error err = run.journal.recordExchange(std::nullopt)) return putBack(err);
  if (Error err = sys.settleExchange()) {
    logger::Warn("Could not set the replaced files aside: {}", err.text());
  }
  return {};
}

// Before anything is stopped: the root's file system must hold the staged
// tree beside the installed one. False, with the refusal's lines.
bool roomForStaging(Run& run, bool keepConfig, bool snapshot) {
  auto manifest = run.system.payloadManifest();
  if (!manifest) {
    logger::Warn("Payload manifest not read, free space not checked: {}", manifest.error().text());
    return true;
  }
  StagingRoom room = stagingRoom(*manifest, keepConfig);
  if (snapshot) {
    // Counted as a copy: whether the file system clones is known only once
    // the snapshot is taken.
    // A snapshot that cannot be taken or put back refuses the run: the
    // rollback it asks for could not be done.
    auto bytes = run.system.snapshotRoom();
    if (!bytes) {
      showRefusal(Refusal{
          .reason = "snapshot",
          .text = fmt::format("Setup cannot take the snapshot that --rollback-on-failure needs, setup cannot "
                              "continue: {}",
                              bytes.error().text()),
          .details = {"Nothing was stopped or changed; run setup without --rollback-on-failure, or fix what is "
                      "named above"}});
      return false;
    }
    room.bytes += *bytes;
  }
  auto free = run.system.freeSpace();
  if (!free) {
    logger::Warn("Free space of {} not known, not checked: {}", layout::kRoot, free.error().text());
    return true;
  }
  logger::Debug("The new files need {} bytes and {} entries; {} has {} bytes and {} entries free", room.bytes,
                room.entries, layout::kRoot, free->bytes, free->inodes);
  if (auto refusal = stagingRefusal(room, *free)) {
    showRefusal(*refusal);
    return false;
  }
  return true;
}

// A run that rolls back on failure: the snapshot, taken once the database
// has stopped. A failure from here on brings the old version back.
Step takingSnapshot(Run& run, MaintenanceState& state) {
  return {.journal = "Taking a snapshot of the database",
          .log = "Taking a snapshot of the database, its configuration and the unit files...",
          .opening = "Taking a snapshot of the database and its configuration...",
          .failure = "Error taking the snapshot",
          .success = "Snapshot taken",
          .action = [&run, &state]() -> Error {
            state.snapshotBegun = true;
            auto taken = run.system.takeSnapshot();
            if (!taken) return taken.error();
            state.snapshot = taken->entries;
            return run.journal.recordSnapshot(taken->entries);
          }};
}

// A run that rolls back on failure: `units` must stay up for the health
// window.
Step checkingHealth(Run& run, std::vector<std::string> units) {
  const long long window = run.system.healthWindow().count();
  return {.journal = "Checking the services",
          .log = fmt::format("Checking that {} stay up for {} s...", fmt::join(units, " "), window),
          .opening = fmt::format("Checking that the services stay up for {} s...", window),
          .failure = "The services did not stay up",
          .success = "The services stayed up",
          .action = [&run, units = std::move(units)] { return run.system.watchServices(units); }};
}

// Steps 2 to 7, between the workers' stop and their start, in their order.
std::vector<Step> maintenanceSteps(Run& run, const PayloadTree& payload, bool repair, MaintenanceState& state) {
  std::vector<Step> steps = {
      stopping(run, layout::kWebRestUnit, "Web/REST", repair),
      stopping(run, layout::kDatabaseUnit, "MarloDB", repair),
  };
  if (state.rollBack) steps.push_back(takingSnapshot(run, state));
  steps.push_back(
      {.journal = "Copying new files and directories",
       .log = "Copying new files and directories from the installation package to the installation folders...",
       .opening = "Copying new files and directories from the installation package to the installation folders... ",
       .form = Opening::Line,
       .failure = "Error copying files",
       .success = "Files copied, ready to restart services",
       .closing = fmt::format("{} Files copied, ready to restart services", kStep),
       .action = [&run, &payload, repair, &state] { return replaceTree(run, payload, !repair, state); }});
  if (repair) {
    for (Step& step : repairSteps(run)) steps.push_back(std::move(step));
  }
  std::vector<Step> rest = {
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
  for (Step& step : rest) steps.push_back(std::move(step));
  if (state.rollBack && run.system.healthWindow().count() > 0) {
    steps.push_back(checkingHealth(run, {layout::kDatabaseUnit, layout::kWebRestUnit}));
  }
  return steps;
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

// The versions a run that rolls back names: the one recorded, the payload's.
JournalRollback rollbackPlan(System& system) {
  JournalRollback plan;
  if (auto record = system.readRecord(); record && *record) plan.from = (*record)->version;
  if (auto manifest = system.payloadManifest()) plan.to = manifest->version;
  return plan;
}

// After the workers' start of a run that rolls back on failure: every
// worker started, and all the run started up for the health window; then
// the new version is proven and the old tree and the snapshot go. The
// failure's text otherwise.
std::optional<std::string> proveNewVersion(Run& run, const std::vector<std::string>& workers,
                                           const std::vector<std::string>& failed) {
  if (!failed.empty()) return fmt::format("Unable to start service {}", fmt::join(failed, " "));
  if (!workers.empty() && run.system.healthWindow().count() > 0) {
    std::vector<std::string> units = {layout::kDatabaseUnit, layout::kWebRestUnit};
    units.insert(units.end(), workers.begin(), workers.end());
    int status = runSteps(run, {checkingHealth(run, std::move(units))}, {});
    if (status != 0) return fmt::format("the services did not stay up");
  }
  if (Error err = run.journal.recordProven()) return fmt::format("Could not write the run journal: {}", err.text());
  logger::Info("The new version is proven: the replaced files and the snapshot are kept as the previous version");
  if (Error err = run.system.keepSnapshot()) {
    logger::Warn("Could not keep the snapshot with the previous version: {}", err.text());
    if (Error removal = run.system.removeSnapshot()) logger::Warn("Could not remove the snapshot: {}", removal.text());
  }
  if (Error err = run.system.settleExchange()) logger::Warn("Could not set the replaced files aside: {}", err.text());
  return std::nullopt;
}

// The whole sequence; `failures` counts the workers that did not start
// again. A signal held during a step stops the run once the step has ended;
// a run that rolls back on failure brings the old version back instead.
int maintenanceSequence(Run& run, const PayloadTree& payload, bool repair,
                        const std::vector<std::string>& recordedWorkers, int& failures, MaintenanceState& state) {
  run.system.holdSignals();
  const bool keepConfig = !repair && run.system.fileExists(layout::kMarlodConfig);
  if (!roomForStaging(run, keepConfig, state.rollBack)) return kExitFailure;
  std::optional<JournalRollback> plan;
  if (state.rollBack) plan = rollbackPlan(run.system);
  auto workers = stopWorkers(run, repair, recordedWorkers, plan);
  if (!workers) return kExitFailure;
  if (stopIfSignalled(run.system, "Stopping all running \"worker\" system services")) return kExitFailure;
  auto rollBack = [&](std::string reason) {
    return rollBackUpdate(run, UpdateRollback{.from = plan->from,
                                              .to = plan->to,
                                              .reason = std::move(reason),
                                              .exchange = state.exchange,
                                              .snapshot = state.snapshot,
                                              .workers = *workers});
  };
  const StepPolicy policy{
      .onFatal = [&state](const Step& step, const Error& err) { state.failure = step.failure + ": " + err.text(); },
      .afterStep = [&run, &state](const Step& step) {
        if (!stopIfSignalled(run.system, step.journal)) return false;
        state.failure = fmt::format("interrupted by {}", signalName(run.system.pendingSignal()));
        return true;
      }};
  if (int status = runSteps(run, maintenanceSteps(run, payload, repair, state), policy)) {
    if (state.rollBack && state.snapshotBegun) return rollBack(state.failure);
    return status;
  }
  const std::vector<std::string> failed = startWorkers(run, *workers);
  failures = static_cast<int>(failed.size());
  if (state.rollBack) {
    if (auto failure = proveNewVersion(run, *workers, failed)) return rollBack(*failure);
  }
  return kExitSuccess;
}

}  // namespace

int update(Run& run, const PayloadTree& payload, bool repair, const std::vector<std::string>& recordedWorkers) {
  int failures = 0;
  MaintenanceState state{.rollBack = run.settings.rollbackOnFailure};
  const int status = maintenanceSequence(run, payload, repair, recordedWorkers, failures, state);
  if (status != 0) {
    if (auto err = run.journal.end("failure")) console::printLine({kDetail, err.text()});
    return status;
  }
  // The installed setup program becomes this one, so that it answers the
  // version it installed; its failure is a warning, as in a new
  // installation.
  run.journal.record("Configuring uninstaller");
  logger::Info("Configuring uninstaller...");
  if (auto err = run.system.configureUninstaller()) {
    logger::Error("Could not configure uninstaller: {}", err.text());
    console::printLine({"<yellow>!!</> Could not configure uninstaller:", err.text()});
  } else {
    logger::Info("Uninstaller configured");
  }
  if (failures > 0) {
    console::printLine({"<red>!!</> Unable to start", std::to_string(failures), "worker service(s)"});
    console::printLine({kDetail, "Please start them manually"});
  }
  // The tree this maintenance replaced stays, one generation, in place of
  // the one kept before; the record names its version and files.
  std::optional<std::vector<std::string>> kept;
  if (auto keptTree = run.system.keepPrevious(); !keptTree) {
    logger::Warn("Could not keep the replaced files as the previous version: {}", keptTree.error().text());
    kept.emplace();
  } else if (*keptTree) {
    logger::Info("The replaced files are kept as the previous version in {}/{}", layout::kRoot,
                 layout::kPreviousFolder);
    kept = state.exchanged;
  }
  // The installation's record of what this maintenance deployed; without it
  // (or without the journal's end) the run is not reported as done.
  Error recordError = recordInstallation(run.system, run.settings, false, {}, run.keyPin, true, kept);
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
