#include "flows/recovery.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/utc_time.h"
#include "console/banner.h"
#include "console/console.h"
#include "files/path.h"
#include "files/remove_tree.h"
#include "flows/rollback.h"
#include "host/durable_sync.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// The journal as loaded at the start, then as this run last wrote it.
std::optional<Journal> gJournal;
// The run this process began, if any.
bool gRunning = false;

std::string journalPath() { return layout::kStateDir + "/" + layout::kJournalFile; }

// Everything a run writes lives on the file systems of these paths.
const std::vector<std::string>& writtenPaths() {
  static const std::vector<std::string> paths = {layout::kRoot, "/opt", layout::kUnitDir, parentPath(layout::kInstalledSetup),
                                                 layout::kStateDir};
  return paths;
}

Journal current() {
  Journal journal = gJournal.value_or(Journal{});
  journal.version = std::string(kProductVersion);
  return journal;
}

Error store(const Journal& journal) {
  if (auto err = writeJournal(layout::kStateDir, journal)) return err;
  gJournal = journal;
  return {};
}

std::string describe(const JournalRun& run) {
  return fmt::format("an interrupted {} (at: {})", runKindName(run.kind), run.step);
}

// Reads the journal; the error of a damaged one.
Error load() {
  auto read = readJournal(layout::kStateDir);
  if (!read) return read.error();
  gJournal = std::move(*read);
  if (gJournal) {
    // Info when a run never ended (recovery follows), otherwise Debug: the
    // log of an ordinary run stays as it was.
    const logger::Level level = gJournal->run ? logger::Level::Info : logger::Level::Debug;
    if (logger::admits(level)) {
      logger::emit(level, fmt::format("Run journal {}: run in progress: {}, last run: {}", journalPath(),
                 gJournal->run ? describe(*gJournal->run) : "none",
                 gJournal->lastRun ? fmt::format("{} {} at {}", runKindName(gJournal->lastRun->kind),
                                                 gJournal->lastRun->result, gJournal->lastRun->finishedAt)
                                   : "none"));
    }
  } else {
    logger::Debug("No run journal at {}", journalPath());
  }
  return {};
}

}  // namespace

bool loadJournalOrRefuse() {
  if (auto err = load()) {
    logger::Error("Could not read the run journal, setup cannot continue: {}", err.text());
    console::printLine({"<red>::</> Could not read the run journal, setup cannot continue:", err.text()});
    console::printLine({console::kDetail,
                        fmt::format("Run \"qv6-setup uninstall\" to remove the installation, or remove {} after "
                                    "checking the host",
                                    journalPath())});
    return false;
  }
  return true;
}

std::optional<JournalRun> interruptedRun() {
  if (!gJournal) return std::nullopt;
  return gJournal->run;
}

InstallRecovery recoverForInstall() {
  InstallRecovery recovery;
  if (!loadJournalOrRefuse()) {
    recovery.refused = true;
    return recovery;
  }
  auto run = interruptedRun();
  if (!run) return recovery;
  switch (run->kind) {
    case RunKind::Update:
    case RunKind::Repair:
      logger::Info("Found {}, continuing it as a maintenance; recorded active workers: {}", describe(*run),
                   logger::list(run->activeWorkers));
      console::printLine({console::kStep, fmt::format("Found {}, continuing it as a maintenance", describe(*run))});
      recovery.maintenance = run->kind;
      recovery.recordedWorkers = run->activeWorkers;
      return recovery;
    case RunKind::NewInstallation:
    case RunKind::Rollback:
    case RunKind::Removal: {
      const bool removal = run->kind == RunKind::Removal;
      logger::Info("Found {}, finishing its {}", describe(*run), removal ? "removal" : "rollback");
      console::printf("{} Found {}, finishing its {}... ", console::kStep, describe(*run),
                      removal ? "removal" : "rollback");
      if (removal) {
        sysRemoveUnits();
        if (auto err = sysRemoveInstalledFiles()) {
          logger::Warn("Error removing directory {}: {}", layout::kRoot, err.text());
        }
      } else {
        // What the root held before the interrupted run stays, as its own
        // rollback would have left it.
        sysRemoveInstallation(run->rootBefore.value_or(RootSnapshot{}));
      }
      logger::Info("Removals of the interrupted run finished");
      console::printLine({console::kDone});
      return recovery;
    }
  }
  return recovery;
}

bool recoverForUninstall() {
  if (auto err = load()) {
    // A removal does not depend on what the journal held: it removes every
    // unit and the whole root, and the damaged file last with the folder.
    logger::Warn("Could not read the run journal, removing it with the installation: {}", err.text());
    console::printLine({"<yellow>**</> Warning, could not read the run journal:", err.text()});
    gJournal.reset();
    return false;
  }
  auto run = interruptedRun();
  if (!run) return false;
  logger::Info("Found {}, the removal finishes it", describe(*run));
  console::printLine({console::kStep, fmt::format("Found {}, the removal finishes it", describe(*run))});
  return true;
}

Error beginRun(RunKind kind, std::string_view step, const std::vector<std::string>& activeWorkers,
               std::optional<RootSnapshot> rootBefore) {
  Journal journal = current();
  journal.run = JournalRun{.kind = kind, .step = std::string(step), .startedAt = utcNow(),
                           .activeWorkers = activeWorkers, .rootBefore = std::move(rootBefore)};
  if (auto err = store(journal)) {
    logger::Error("Could not write the run journal: {}", err.text());
    return err;
  }
  gRunning = true;
  logger::Debug("Run journal: {} begun at: {}", runKindName(kind), step);
  return {};
}

void recordStep(std::string_view step) {
  if (!gRunning || !gJournal || !gJournal->run) return;
  Journal journal = *gJournal;
  journal.run->step = std::string(step);
  if (auto err = store(journal)) {
    logger::Warn("Could not write the run journal: {}", err.text());
    return;
  }
  logger::Debug("Run journal: step: {}", step);
}

void recordRollback() {
  if (!gRunning || !gJournal || !gJournal->run) return;
  Journal journal = *gJournal;
  journal.run->kind = RunKind::Rollback;
  journal.run->step = "Rolling back installation";
  if (auto err = store(journal)) logger::Warn("Could not write the run journal: {}", err.text());
}

Error endRun(std::string_view result) {
  if (!gRunning || !gJournal || !gJournal->run) return {};
  Error durable = syncFileSystems(writtenPaths());
  Journal journal = *gJournal;
  // The kind of the run as it began: a rolled-back new installation ended
  // as a failed new installation.
  const RunKind kind = journal.run->kind == RunKind::Rollback ? RunKind::NewInstallation : journal.run->kind;
  journal.run.reset();
  journal.lastRun = JournalLastRun{.kind = kind, .result = std::string(durable ? "failure" : result),
                                   .finishedAt = utcNow()};
  if (auto err = store(journal)) logger::Warn("Could not write the run journal: {}", err.text());
  gRunning = false;
  return durable;
}

Error endRemovalAndForget() {
  Error durable = syncFileSystems(writtenPaths());
  if (durable) {
    (void)endRun("failure");
    return durable;
  }
  if (auto err = removeTree(layout::kStateDir)) {
    logger::Warn("Error removing the state folder {}: {}", layout::kStateDir, err.text());
    return {};
  }
  const std::string parent = layout::kStateDir.substr(0, layout::kStateDir.find_last_of('/'));
  if (auto dir = openFile(parent.c_str(), O_RDONLY | O_DIRECTORY); dir && ::fsync(dir->get()) != 0) {
    logger::Warn("Error flushing {}: {}", parent, errnoText(errno));
  }
  logger::Info("State folder {} removed", layout::kStateDir);
  gRunning = false;
  gJournal.reset();
  return {};
}

}  // namespace qv6
