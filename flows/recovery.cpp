#include "flows/recovery.h"

#include <fmt/format.h>

#include "console/console.h"
#include "flows/rollback.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Loads the journal; a damaged one refuses the run. False when refused.
bool loadJournalOrRefuse(RunJournal& journal) {
  if (auto err = journal.load()) {
    logger::Error("Could not read the run journal, setup cannot continue: {}", err.text());
    console::printLine({"<red>::</> Could not read the run journal, setup cannot continue:", err.text()});
    console::printLine({console::kDetail,
                        fmt::format("Run \"qv6-setup uninstall\" to remove the installation, or remove {} after "
                                    "checking the host",
                                    RunJournal::path())});
    return false;
  }
  return true;
}

}  // namespace

InstallRecovery recoverForInstall(Run& run) {
  InstallRecovery recovery;
  if (!loadJournalOrRefuse(run.journal)) {
    recovery.refused = true;
    return recovery;
  }
  auto interrupted = run.journal.interruptedRun();
  if (!interrupted) return recovery;
  const std::string what = describeInterrupted(*interrupted);
  switch (interrupted->kind) {
    case RunKind::Update:
    case RunKind::Repair:
      logger::Info(logger::MessageId::Recovery, "Found {}, continuing it as a maintenance; recorded active workers: {}", what,
                   logger::list(interrupted->activeWorkers));
      console::printLine({console::kStep, fmt::format("Found {}, continuing it as a maintenance", what)});
      recovery.maintenance = interrupted->kind;
      recovery.recordedWorkers = interrupted->activeWorkers;
      return recovery;
    case RunKind::NewInstallation:
    case RunKind::Rollback:
    case RunKind::Removal: {
      const bool removal = interrupted->kind == RunKind::Removal;
      logger::Info(logger::MessageId::Recovery, "Found {}, finishing its {}", what, removal ? "removal" : "rollback");
      console::printf("{} Found {}, finishing its {}... ", console::kStep, what, removal ? "removal" : "rollback");
      if (removal) {
        sysRemoveUnits(run.system);
        if (auto err = run.system.removeInstalledFiles()) {
          logger::Warn("Error removing directory {}: {}", layout::kRoot, err.text());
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
  }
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
