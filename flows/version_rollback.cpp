/*
 * Returns the installation to the version kept by an earlier update or repair. rollBackToPrevious
 * loads the journal, then either finishes a rollback that was cut off or checks the record and the
 * kept version, asks for confirmation and begins a new journal run. Both paths end in
 * rollBackUpdate with `asked` set, which does the stopping, restoring and starting. The checks
 * that can refuse come before that call, so a refusal leaves the services and files as they were.
 */
#include "flows/version_rollback.h"

#include <fmt/format.h>

#include "base/exit_status.h"
#include "console/console.h"
#include "console/yes_no.h"
#include "flows/host_system.h"
#include "flows/recovery.h"
#include "flows/update_rollback.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// The refusal's lines: nothing was changed. Returns the exit status.
int refuse(const Refusal& refusal) {
  showRefusal(refusal);
  return kExitFailure;
}

bool confirmed(const RunSettings& settings, const std::string& from, const std::string& to,
               const std::string& keptAt) {
  // A silent run skips the data-loss warning along with the question.
  if (settings.silentRollback) return true;
  console::printPlainLine(fmt::format("This returns Quorvane from version {} to version {}, kept {}.", from, to,
                                      keptAt));
  console::printPlainLine("Its services are stopped and started again.");
  if (settings.rollbackDatabase) {
    console::printStyledLine(console::Style::Error,
                             {fmt::format("The database is restored as it was before the update to {}: data written "
                                          "since then is lost.",
                                          from)});
  }
  logger::Info("Asking user for confirmation");
  if (yesNo("Are you sure you want to continue?")) return true;
  console::printStyledLine(console::Style::Info, {"Rollback aborted."});
  logger::Info("Rollback aborted by user");
  return false;
}

}  // namespace

int rollBackToPrevious(Run& run) {
  System& sys = run.system;
  // The journal has to be loaded before interruptedRun can be asked, and an unreadable one refuses
  // the rollback, since an unfinished run could not be ruled out.
  if (auto err = run.journal.load()) return refuse(journalRefusal(err));
  if (auto interrupted = run.journal.interruptedRun()) {
    const std::string what = describeInterrupted(*interrupted);
    // Both conditions matter: the run must be a version rollback, and it must carry the rollback
    // data that is dereferenced below.
    if (interrupted->kind != RunKind::VersionRollback || !interrupted->rollback) {
      return refuse({.reason = "interrupted",
                     .text = fmt::format("Found {}, setup cannot roll back", what),
                     .details = {"Run \"qv6-setup install\" first: it finishes or undoes that run"}});
    }
    // An earlier rollback cut off: it is finished.
    logger::Info(logger::MessageId::Recovery, "Found {}, finishing it", what);
    console::printLine({console::kStep, fmt::format("Found {}, finishing it", what)});
    run.journal.adoptInterrupted();
    const JournalRollback& rollback = *interrupted->rollback;
    // Everything comes from the journal and not from the host: the first attempt may already have
    // stopped the workers, so a fresh list of active ones could be short. The journal's from and
    // to are already in the order UpdateRollback expects. The question is not asked again.
    return rollBackUpdate(run, UpdateRollback{.from = rollback.from,
                                              .to = rollback.to,
                                              .reason = rollback.reason,
                                              .exchange = interrupted->exchange,
                                              .snapshot = rollback.snapshot,
                                              .workers = interrupted->activeWorkers,
                                              .asked = true});
  }
  auto record = sys.readRecord();
  if (!record) {
    return refuse({.reason = "record",
                   .text = fmt::format("Could not read the installation record, setup cannot roll back: {}",
                                       record.error().text())});
  }
  if (!*record) {
    return refuse({.reason = "not-installed", .text = "Quorvane is not installed, setup cannot roll back"});
  }
  const InstallRecord& installed = **record;
  auto kept = sys.keptVersion(run.settings.rollbackDatabase);
  if (!kept) {
    return refuse({.reason = "kept-version",
                   .text = fmt::format("Could not read the kept version in {}/{}, setup cannot roll back: {}",
                                       layout::kRoot, layout::kPreviousFolder, kept.error().text())});
  }
  // Both are needed: the record names the previous version, and the entries are the files to
  // exchange. One without the other counts as nothing kept.
  if (!installed.previous || kept->entries.empty()) {
    return refuse({.reason = "no-previous",
                   .text = "No previous version is kept, setup cannot roll back",
                   .details = {"A version is kept by an update or repair that completed; this installation has none"}});
  }
  const std::string from = installed.version;
  const std::string to = installed.previous->version.value_or("unknown");
  // Checked before the question, so that the operator is never asked to accept a database restore
  // that has no snapshot to work from.
  if (run.settings.rollbackDatabase && !kept->snapshotKept) {
    return refuse(
        {.reason = "no-snapshot",
         .text = fmt::format("No database snapshot is kept with version {}, setup cannot roll the database back", to),
         .details = {fmt::format("The update to {} ran without --rollback-on-failure; run \"qv6-setup rollback\" "
                                 "without --database to bring back the files of version {}",
                                 from, to)}});
  }
  console::printLine({console::kStep, fmt::format("Setup will return Quorvane from version {} to version {}{}", from,
                                                  to, run.settings.rollbackDatabase ? " with its database" : "")});
  logger::Info("Rolling back from version {} to the kept version {}{}", from, to,
               run.settings.rollbackDatabase ? " with its database snapshot" : "");
  // Declining is a normal end, not a failure, and comes before the journal is begun, so there is
  // no run to finish later.
  if (!confirmed(run.settings, from, to, installed.previous->keptAt)) return kExitSuccess;

  run.system.holdSignals();
  // Read before anything is stopped: rollBackUpdate stops these workers and starts the same list
  // again, so a worker that is inactive now stays out of it.
  auto workers = sys.activeWorkers();
  if (!workers) {
    return refuse({.reason = "workers",
                   .text = fmt::format("Unable to get the list of active \"worker\" services: {}",
                                       workers.error().text())});
  }
  // The names swap here, because `from` in a rollback is the version brought back. With 2.1
  // installed and 2.0 kept, the local from is 2.1 and to is 2.0, while the rollback gets from 2.0
  // and to 2.1.
  const JournalRollback rollback{.from = to,
                                 .to = from,
                                 .snapshot = kept->snapshot,
                                 .restoring = true,
                                 .reason = "asked by the operator"};
  // Begun before the first change and holding the same workers, snapshot and entries as the call
  // below, so that a rollback cut off at a later point can be resumed from the journal alone. If
  // it cannot be written, the rollback does not start.
  if (auto err = run.journal.begin(RunKind::VersionRollback, kRollingBackStep, *workers, std::nullopt, rollback,
                                   JournalExchange{.entries = kept->entries, .at = ""})) {
    return refuse({.reason = "journal", .text = fmt::format("Could not write the run journal: {}", err.text())});
  }
  return rollBackUpdate(run, UpdateRollback{.from = to,
                                            .to = from,
                                            .reason = rollback.reason,
                                            .exchange = JournalExchange{.entries = kept->entries, .at = ""},
                                            .snapshot = kept->snapshot,
                                            .workers = *workers,
                                            .asked = true});
}

// runOnHost gets rollBackToPrevious as a callback and supplies the Run it works on.
int Rollback() { return runOnHost("rollback", "Starting rollback", "Rollback", rollBackToPrevious); }

}  // namespace qv6
