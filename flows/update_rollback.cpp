/*
 * Brings an earlier version back, either after a failed update or because the operator asked;
 * `asked` tells the two apart. rollBackUpdate marks the journal, calls restoreOldVersion and turns
 * its one Error into console lines, a journal state and an exit status. restoreOldVersion works in
 * a fixed order: stop the units, put the files back, restore the snapshot, start the units, watch
 * them. An error it returns leaves the run in progress, so that a later run can go through the
 * sequence again.
 */
#include "flows/update_rollback.h"

#include <fmt/format.h>

#include "base/exit_status.h"
#include "console/console.h"
#include "flows/record_installation.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// The old version back in place and running; the first error.
Error restoreOldVersion(Run& run, const UpdateRollback& rollback) {
  System& sys = run.system;
  // The stop order is workers, Web/REST, database, and the start order below is database,
  // Web/REST, workers. With workers a and b: a, b, Web/REST, database go down, then database,
  // Web/REST, a, b come up.
  std::vector<std::string> units = rollback.workers;
  units.push_back(layout::kWebRestUnit);
  for (const std::string& unit : units) {
    if (!sys.serviceActive(unit)) continue;
    if (auto err = sys.stopService(unit)) logger::Warn("Could not stop service {}: {}", unit, err.text());
  }
  // The database's files are replaced below: it must not run.
  if (auto err = sys.stopService(layout::kDatabaseUnit); err && sys.serviceActive(layout::kDatabaseUnit)) {
    return Error(fmt::format("could not stop {}: {}", layout::kDatabaseUnit, err.text()));
  }
  logger::Info("Services of version {} stopped", rollback.to);
  if (rollback.asked) {
    // Must come before undoExchange, which works on the kept tree once it has been staged like the
    // old tree of an update.
    if (auto err = sys.stageKeptVersion()) {
      return Error(fmt::format("could not take the files of version {} from {}/{}: {}", rollback.from, layout::kRoot,
                               layout::kPreviousFolder, err.text()));
    }
  }
  // Without an exchange begun this removes what a staging left.
  const std::vector<ExchangeEntry> exchanged = rollback.exchange ? rollback.exchange->entries
                                                                 : std::vector<ExchangeEntry>{};
  if (auto err = sys.undoExchange(exchanged)) {
    return Error(fmt::format("could not put the files of version {} back: {}", rollback.from, err.text()));
  }
  if (rollback.exchange) logger::Info("Files of version {} put back", rollback.from);
  // An empty snapshot skips the unit files too; the units then start from those already in place.
  if (!rollback.snapshot.empty()) {
    if (auto err = sys.restoreSnapshot(rollback.snapshot)) {
      return Error(fmt::format("could not restore the database snapshot: {}", err.text()));
    }
    if (auto err = sys.restoreUnitFiles()) {
      return Error(fmt::format("could not restore the unit files: {}", err.text()));
    }
    logger::Info("Database, configuration and unit files restored from the snapshot");
  }
  std::vector<std::string> started = {layout::kDatabaseUnit, layout::kWebRestUnit};
  started.insert(started.end(), rollback.workers.begin(), rollback.workers.end());
  for (const std::string& unit : started) {
    if (auto err = sys.startService(unit)) return Error(fmt::format("could not start {}: {}", unit, err.text()));
  }
  logger::Info("Services of version {} started, watching them for {} s", rollback.from, sys.healthWindow().count());
  if (auto err = sys.watchServices(started)) return err;
  // The removal waits until the watch has passed, because a repeated rollback restores from the
  // same snapshot.
  if (auto err = sys.removeSnapshot()) logger::Warn("Could not remove the snapshot: {}", err.text());
  return {};
}

}  // namespace

int rollBackUpdate(Run& run, const UpdateRollback& rollback) {
  if (rollback.asked) {
    logger::Info("Bringing version {} back in place of version {}: {}", rollback.from, rollback.to, rollback.reason);
  } else {
    logger::Error("The update to {} failed: {}", rollback.to, rollback.reason);
  }
  logger::journalEvent(logger::Level::Warn, logger::MessageId::Rollback,
                       fmt::format("Rolling back {} to version {}",
                                   rollback.asked ? "version " + rollback.to : "the failed update to " + rollback.to,
                                   rollback.from));
  logger::setStep(std::string(kRollingBackStep));
  // Comes before the first stop or file move. A failed write is only logged, and the rollback goes
  // on.
  if (auto err = run.journal.recordRestoring(rollback.reason)) {
    logger::Warn("The run journal does not mark the rollback, its entries name what to bring back: {}", err.text());
  }
  console::printf("{} Bringing version {} back... ", console::kStep, rollback.from);
  Error err = restoreOldVersion(run, rollback);
  // The record is written once the old version has passed its watch. If that write fails, the run
  // takes the failure path below although the services are up.
  if (!err && rollback.asked) {
    if (Error recorded = recordVersionRolledBack(run.system)) {
      err = Error(fmt::format("could not write the installation record: {}", recorded.text()));
    }
  }
  logger::setStep({});
  console::printLine({err ? console::kError : console::kDone});
  if (!rollback.asked) {
    console::printLine({console::kDetail, fmt::format("The update to {} failed: {}", rollback.to, rollback.reason)});
  }
  if (err) {
    logger::Error("Version {} could not be restored: {}", rollback.from, err.text());
    console::printLine({console::kDetail, fmt::format("Version {} could not be restored: {}", rollback.from,
                                                      err.text())});
    // The command differs because rollBackToPrevious finishes only an interrupted version
    // rollback; it refuses an interrupted update and points to `install`.
    console::printLine(
        {console::kDetail,
         fmt::format("Fix what is named above, then run \"qv6-setup {}\" again: it finishes bringing version {} "
                     "back (its files are in {}/{}, the database snapshot in {}/{})",
                     rollback.asked ? "rollback" : "install", rollback.from, layout::kRoot, layout::kStagingFolder,
                     layout::kRoot, layout::kSnapshotFolder)});
    run.journal.leaveInProgress();
    return kExitFailure;
  }
  run.journal.workersStarted({});
  logger::Info("Version {} was restored and is running", rollback.from);
  const std::string restored = fmt::format("Version {} was restored and is running", rollback.from);
  if (rollback.asked) {
    console::printStyledLine(console::Style::Success, {restored});
  } else {
    console::printLine({console::kDetail, restored});
  }
  if (auto closed = run.journal.end(rollback.asked ? "success" : kRolledBack)) {
    console::printLine({console::kDetail, closed.text()});
    return kExitFailure;
  }
  // A failed update exits with failure even when the old version runs again; only the operator's
  // rollback counts that as success.
  return rollback.asked ? kExitSuccess : kExitFailure;
}

}  // namespace qv6
