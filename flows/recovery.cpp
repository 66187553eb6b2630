#include "flows/recovery.h"

#include <fmt/format.h>

#include "console/console.h"
#include "flows/record_installation.h"
#include "flows/rollback.h"
#include "flows/update_rollback.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Loads the journal; a damaged one refuses the run. False when refused.
bool loadJournalOrRefuse(RunJournal& journal) {
  if (auto err = journal.load()) {
    showRefusal(journalRefusal(err));
    return false;
  }
  return true;
}

// Finishes an interrupted new installation forward: the Web/REST service
// running, the uninstaller's copy, the record, the journal closed. False,
// with its lines, when the service does not start (the caller rolls back
// instead, as the run itself would have); `refused` when the record or the
// journal cannot be written (the installation stays, exit 1).
bool finishForward(Run& run, const std::string& what, bool& refused) {
  logger::Info(logger::MessageId::Recovery, "Found {}, which had started the Web/REST service: finishing it", what);
  console::printf("{} Found {}, finishing it... ", console::kStep, what);
  if (auto err = run.system.startWebRestService()) {
    logger::Warn("Could not start the Web/REST service of {}, rolling it back instead: {}", what, err.text());
    console::printLine({console::kError});
    console::printLine({"<red>!!</> Could not start the Web/REST service:", err.text()});
    return false;
  }
  if (auto err = run.system.configureUninstaller()) {
    logger::Warn("Could not configure uninstaller: {}", err.text());
  }
  Error failed = recordInstallation(run.system, run.settings, true, {}, run.keyPin, false);
  if (!failed) failed = run.journal.closeFinishedForward();
  if (failed) {
    console::printLine({console::kError});
    console::printLine({console::kDetail, fmt::format("Could not record the installation: {}", failed.text())});
    console::printLine({console::kDetail, fmt::format("The installation runs and stays; fix what is named above in "
                                                      "{}, then run \"qv6-setup install\" again",
                                                      layout::kStateDir)});
    refused = true;
    return true;
  }
  logger::Info("Interrupted new installation finished: installation record written, run journal closed");
  console::printLine({console::kDone});
  return true;
}

// Before an interrupted run's work is removed: anything below the root that
// the run did not find there and that changed later than its last journal
// record (and the step then in progress) is evidence that the installation
// was in use, and nothing is removed. False, with the refusal's lines.
bool safeToRemove(Run& run, const JournalRun& interrupted, const std::string& what) {
  auto refusal = inUseRefusal(run.system, interrupted, what);
  if (!refusal) return true;
  showRefusal(*refusal);
  return false;
}

}  // namespace

Refusal journalRefusal(const Error& err) {
  return Refusal{.reason = "journal",
                 .text = fmt::format("Could not read the run journal, setup cannot continue: {}", err.text()),
                 .details = {fmt::format("Run \"qv6-setup uninstall\" to remove the installation, or remove {} "
                                         "after checking the host",
                                         RunJournal::path())}};
}

RecoveryAction recoveryOf(const JournalRun& interrupted) {
  switch (interrupted.kind) {
    case RunKind::Update:
    case RunKind::Repair:
      return interrupted.rollback ? RecoveryAction::RollBackUpdate : RecoveryAction::ContinueMaintenance;
    case RunKind::NewInstallation:
      // It had started, or was starting, its Web/REST service: it ran, or
      // may have run, as a whole installation.
      if (interrupted.step == kWebRestStartStep || interrupted.step == kUninstallerStep) {
        return RecoveryAction::FinishForward;
      }
      return RecoveryAction::RollBack;
    case RunKind::Rollback:
      return RecoveryAction::RollBack;
    case RunKind::VersionRollback:
      return interrupted.rollback ? RecoveryAction::RollBackUpdate : RecoveryAction::ContinueMaintenance;
    case RunKind::Removal:
      return RecoveryAction::FinishRemoval;
  }
  return RecoveryAction::RollBack;
}

std::optional<Refusal> inUseRefusal(System& system, const JournalRun& interrupted, const std::string& what) {
  auto changed = system.changedSinceJournal(interrupted.rootBefore.value_or(RootSnapshot{}), kStepGrace);
  std::string reason;
  if (!changed) {
    reason = fmt::format("could not look at what {} holds: {}", layout::kRoot, changed.error().text());
  } else if (*changed) {
    reason = fmt::format("{}/{} was changed after that run stopped", layout::kRoot, **changed);
  } else {
    return std::nullopt;
  }
  return Refusal{.reason = "in-use",
                 .text = fmt::format("Found {}, setup cannot roll it back: {}", what, reason),
                 .details = {fmt::format("The installation may be in use, nothing was removed. To keep it, check the "
                                         "host, remove {} and run \"qv6-setup install --repair\"; to remove it with "
                                         "its data, run \"qv6-setup uninstall\"",
                                         RunJournal::path())},
                 .logLine = fmt::format("Found {}, setup cannot roll it back: {}; nothing was removed", what, reason)};
}

InstallRecovery recoverForInstall(Run& run) {
  InstallRecovery recovery;
  if (!loadJournalOrRefuse(run.journal)) {
    recovery.refused = true;
    return recovery;
  }
  auto interrupted = run.journal.interruptedRun();
  if (!interrupted) return recovery;
  const std::string what = describeInterrupted(*interrupted);
  const RecoveryAction action = recoveryOf(*interrupted);
  if (action == RecoveryAction::RollBackUpdate) {
    const JournalRollback& rollback = *interrupted->rollback;
    logger::Info(logger::MessageId::Recovery, "Found {}, which had not proven its new version: rolling it back", what);
    console::printLine({console::kStep, fmt::format("Found {}, bringing version {} back", what, rollback.from)});
    run.journal.adoptInterrupted();
    recovery.rolledBack = rollBackUpdate(
        run, UpdateRollback{.from = rollback.from,
                            .to = rollback.to,
                            .reason = rollback.restoring ? rollback.reason : "the run was cut off (at: " + interrupted->step + ")",
                            .exchange = interrupted->exchange,
                            .snapshot = rollback.snapshot,
                            .workers = interrupted->activeWorkers,
                            .asked = interrupted->kind == RunKind::VersionRollback});
    return recovery;
  }
  if (action == RecoveryAction::ContinueMaintenance) {
    logger::Info(logger::MessageId::Recovery, "Found {}, continuing it as a maintenance; recorded active workers: {}",
                 what, logger::list(interrupted->activeWorkers));
    console::printLine({console::kStep, fmt::format("Found {}, continuing it as a maintenance", what)});
    if (interrupted->exchange) {
      // Cut off while it exchanged its staged tree for the installed one:
      // the installed tree comes back whole before the maintenance starts
      // again.
      if (auto err = run.system.undoExchange(interrupted->exchange->entries)) {
        logger::Error("Could not put back the files of {}: {}", what, err.text());
        console::printLine({console::kDetail, fmt::format("Could not put back the installed files: {}", err.text())});
        console::printLine({console::kDetail, fmt::format("Check {}, then run \"qv6-setup install --repair\"",
                                                          layout::kRoot)});
        recovery.refused = true;
        return recovery;
      }
      logger::Info("The interrupted exchange of the installed files was undone (at: {})",
                   interrupted->exchange->at.empty() ? "before the first" : interrupted->exchange->at);
    }
    recovery.maintenance = interrupted->kind;
    recovery.recordedWorkers = interrupted->activeWorkers;
    return recovery;
  }
  const bool removal = action == RecoveryAction::FinishRemoval;
  if (action == RecoveryAction::FinishForward && finishForward(run, what, recovery.refused)) return recovery;
  if (!removal && !safeToRemove(run, *interrupted, what)) {
    recovery.refused = true;
    return recovery;
  }
  logger::Info(logger::MessageId::Recovery, "Found {}, finishing its {}", what, removal ? "removal" : "rollback");
  console::printf("{} Found {}, finishing its {}... ", console::kStep, what, removal ? "removal" : "rollback");
  if (removal) {
    sysRemoveUnits(run.system);
    if (auto err = run.system.removeInstalledFiles()) {
      logger::Warn("Error removing directory {}: {}", layout::kRoot, err.text());
    }
    if (auto err = run.system.removeRecord()) {
      logger::Warn("Error removing the installation record: {}", err.text());
    }
  } else {
    // What the root held before the interrupted run stays, as its own
    // rollback would have left it.
    sysRemoveInstallation(run.system, interrupted->rootBefore.value_or(RootSnapshot{}));
  }
  logger::Info("Removals of the interrupted run finished");
  console::printLine({console::kDone});
  return recovery;
}

bool recoverForUninstall(Run& run) {
  if (auto err = run.journal.load()) {
    // A removal does not depend on what the journal held: it removes every
    // unit and the whole root, and the damaged file last with the folder.
    logger::Warn("Could not read the run journal, removing it with the installation: {}", err.text());
    console::printLine({"<yellow>**</> Warning, could not read the run journal:", err.text()});
    return false;
  }
  auto interrupted = run.journal.interruptedRun();
  if (!interrupted) return false;
  const std::string what = describeInterrupted(*interrupted);
  logger::Info(logger::MessageId::Recovery, "Found {}, the removal finishes it", what);
  console::printLine({console::kStep, fmt::format("Found {}, the removal finishes it", what)});
  return true;
}

}  // namespace qv6
