/*
 * Keeps the run journal, which tells a later process where a run stood, and the run history, which
 * lists runs and their outcomes. load comes first, then begin for a new run or adoptInterrupted
 * for one found on disk, then the record methods, and last one of the ending methods. Journal
 * changes are mostly made on a copy, and journal_ takes the copy once it is written. A failed
 * history write gives a warning and does not stop the run, while begin and end report a failed
 * journal write to the caller.
 */
#include "flows/journal_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/version.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// The history's entry of a run that never ended (at most one is open: runs
// take the setup lock) closed with `result`; `interrupted` is that run as
// the journal shows it, if it does. A run begun by a program that kept no
// history is added from the journal.
void closeOpenRun(RunHistory& history, const std::optional<JournalRun>& interrupted, const std::string& version,
                  std::string_view result, const std::optional<std::string>& finishedAt) {
  // The search goes from the newest entry back. The first open entry takes the step and rollback
  // mark from the journal; any older open one would get just the result and the end time.
  bool closed = false;
  for (auto it = history.runs.rbegin(); it != history.runs.rend(); ++it) {
    if (it->result) continue;
    if (!closed && interrupted) {
      it->step = interrupted->step;
      it->rolledBack = interrupted->kind == RunKind::Rollback || result == kRolledBack;
    }
    it->result = std::string(result);
    it->finishedAt = finishedAt;
    closed = true;
  }
  // With an entry closed there is nothing to add, and without a journal run there is nothing to
  // build one from.
  if (closed || !interrupted) return;
  // The kind Rollback in the journal means a new installation being undone, because recordRollback
  // overwrites the kind. The history therefore gets NewInstallation with rolledBack set. A removal
  // leads to no version, so its toVersion stays empty.
  const bool removal = interrupted->kind == RunKind::Removal;
  appendRun(history, HistoryEntry{.kind = interrupted->kind == RunKind::Rollback ? RunKind::NewInstallation
                                                                                 : interrupted->kind,
                                  .toVersion = removal ? std::nullopt : std::optional<std::string>(version),
                                  .result = std::string(result),
                                  .rolledBack = interrupted->kind == RunKind::Rollback || result == kRolledBack,
                                  .step = interrupted->step,
                                  .startedAt = interrupted->startedAt,
                                  .finishedAt = finishedAt});
}

}  // namespace

// Applies `change` to a copy of the journal and stores it. When the write fails, journal_ still
// shows the last stored state and the caller gets the error, so it can stop before doing what the
// journal does not announce.
Error RunJournal::changeRun(const std::function<void(JournalRun&)>& change) {
  if (!running_ || !journal_ || !journal_->run) return Error("no run in progress");
  Journal journal = *journal_;
  change(*journal.run);
  if (auto err = store(journal)) {
    logger::Error("Could not write the run journal: {}", err.text());
    return err;
  }
  return {};
}

Error RunJournal::recordSnapshot(const std::vector<ExchangeEntry>& snapshot) {
  return changeRun([&](JournalRun& run) {
    // The list has a place only in a run that carries rollback data; for other runs it is not
    // kept.
    if (run.rollback) run.rollback->snapshot = snapshot;
  });
}

Error RunJournal::recordRestoring(std::string_view reason) {
  // The step is saved before the change below overwrites it, and only the first time, so that end
  // can name the step that failed instead of the rollback step.
  if (journal_ && journal_->run && !failedStep_) failedStep_ = journal_->run->step;
  return changeRun([&](JournalRun& run) {
    if (!run.rollback) run.rollback.emplace();
    // The first reason stays: when restoring is already set, a second call with another reason
    // leaves the text alone.
    if (!run.rollback->restoring) run.rollback->reason = std::string(reason);
    run.rollback->restoring = true;
    run.step = std::string(kRollingBackStep);
  });
}

// Drops the rollback and exchange data in one write, so no journal state has one without the
// other. end then finds no rollback data and leaves the journal's version as begin set it.
Error RunJournal::recordProven() {
  return changeRun([](JournalRun& run) {
    run.rollback.reset();
    run.exchange.reset();
  });
}

// Takes over the run that load read, without writing anything. adopted_ tells end that this
// process has no history entry of its own for the run and must search for the earlier one.
void RunJournal::adoptInterrupted() {
  if (!journal_ || !journal_->run) return;
  running_ = true;
  adopted_ = true;
}

std::string describeInterrupted(const JournalRun& run) {
  return fmt::format("an interrupted {} (at: {})", runKindName(run.kind), run.step);
}

std::string RunJournal::path() { return layout::kStateDir + "/" + layout::kJournalFile; }

// The write comes first: if it fails, journal_ is not replaced and still matches what was last
// stored.
Error RunJournal::store(const Journal& journal) {
  if (auto err = system_.writeJournal(journal)) return err;
  journal_ = journal;
  return {};
}

// A journal that does not exist is no error: journal_ stays empty and the result is success. Only
// a failed read is returned.
Error RunJournal::load() {
  auto read = system_.readJournal();
  if (!read) return read.error();
  journal_ = std::move(*read);
  if (journal_) {
    // Info when a run never ended (recovery follows), otherwise Debug: the
    // log of an ordinary run stays as it was.
    const logger::Level level = journal_->run ? logger::Level::Info : logger::Level::Debug;
    // Asked first so that the text is not built when the level is filtered out.
    if (logger::admits(level)) {
      logger::emit(level, fmt::format("Run journal {}: run in progress: {}, last run: {}", path(),
                                      journal_->run ? describeInterrupted(*journal_->run) : "none",
                                      journal_->lastRun
                                          ? fmt::format("{} {} at {}", runKindName(journal_->lastRun->kind),
                                                        journal_->lastRun->result, journal_->lastRun->finishedAt)
                                          : "none"));
    }
  } else {
    logger::Debug("No run journal at {}", path());
  }
  return {};
}

std::optional<JournalRun> RunJournal::interruptedRun() const {
  if (!journal_) return std::nullopt;
  return journal_->run;
}

// Reads, changes and writes the whole history, and returns true only when the write succeeded.
// After one failed read historyUnreadable_ blocks later calls, so the warning comes once and the
// file is left as it is.
bool RunJournal::changeHistory(const std::function<void(RunHistory&)>& change) {
  if (historyUnreadable_) return false;
  auto read = system_.readHistory();
  if (!read) {
    // A damaged history is never overwritten: the operator may want it.
    logger::Warn("Could not read the run history, this run is not added to it: {}", read.error().text());
    historyUnreadable_ = true;
    return false;
  }
  // With no history file yet, the change starts from an empty history.
  RunHistory history = std::move(*read).value_or(RunHistory{});
  change(history);
  if (auto err = system_.writeHistory(history)) {
    logger::Warn("Could not write the run history: {}", err.text());
    return false;
  }
  return true;
}

// Needs journal_->run to be set, so begin calls it after its store. `interrupted` and its version
// are passed in because that store has already replaced them in journal_.
void RunJournal::historyBegin(const std::optional<JournalRun>& interrupted, const std::string& interruptedVersion) {
  const JournalRun& begun = *journal_->run;
  // From the version the record holds to the payload's, which the record
  // will hold.
  std::optional<std::string> from;
  // A missing or unreadable record just leaves the start version empty.
  if (auto record = system_.readRecord(); record && *record) from = (*record)->version;
  std::optional<std::string> to;
  // A version rollback goes to the kept version, which is the `from` of its rollback data. A
  // removal gets no target version.
  if (begun.kind == RunKind::VersionRollback && begun.rollback) {
    to = begun.rollback->from;
  } else if (begun.kind != RunKind::Removal) {
    auto manifest = system_.payloadManifest();
    to = manifest ? manifest->version : std::string(kProductVersion);
  }
  // Kept in memory even if the write below fails, so historyEnd can still add the finished run.
  historyEntry_ = HistoryEntry{.runId = logger::runId(),
                               .kind = begun.kind,
                               .fromVersion = std::move(from),
                               .toVersion = std::move(to),
                               .startedAt = begun.startedAt};
  (void)changeHistory([&](RunHistory& history) {
    // Closing must come before the append, or the new run's entry, which is open too, would be
    // closed as interrupted.
    closeOpenRun(history, interrupted, interruptedVersion, kInterrupted, std::nullopt);
    appendRun(history, *historyEntry_);
  });
}

// Completes the entry made by historyBegin. Without one, as in an adopted run, it does nothing and
// returns false.
bool RunJournal::historyEnd(const JournalLastRun& ended) {
  if (!historyEntry_) return false;
  HistoryEntry entry = *historyEntry_;
  entry.result = ended.result;
  entry.step = ended.step;
  entry.finishedAt = ended.finishedAt;
  // failedStep_ is set when a rollback or restore begins, so its presence marks the run as rolled
  // back even if the result says something else.
  entry.rolledBack = failedStep_.has_value() || ended.result == kRolledBack;
  return changeHistory([&](RunHistory& history) {
    for (auto it = history.runs.rbegin(); it != history.runs.rend(); ++it) {
      // The entry must be open and match in both run id and start time, so another run's entry is
      // never overwritten.
      if (!it->result && it->runId == entry.runId && it->startedAt == entry.startedAt) {
        *it = entry;
        // Leaves the lambda only; changeHistory still writes the history.
        return;
      }
    }
    // Its start could not be written: the run is added whole.
    appendRun(history, entry);
  });
}

Error RunJournal::begin(RunKind kind, std::string_view step, const std::vector<std::string>& activeWorkers,
                        std::optional<RootSnapshot> rootBefore, std::optional<JournalRollback> rollback,
                        std::optional<JournalExchange> exchange) {
  // Copied now because store replaces journal_, and historyBegin needs the old run to close its
  // entry.
  const std::optional<JournalRun> interrupted = journal_ ? journal_->run : std::nullopt;
  const std::string interruptedVersion = journal_ ? journal_->version : std::string();
  // Starting from the old journal carries over lastRun and the workers an earlier run stopped.
  Journal journal = journal_.value_or(Journal{});
  // The version the run installs: a version rollback's is the kept one.
  journal.version = kind == RunKind::VersionRollback && rollback ? rollback->from : std::string(kProductVersion);
  if (kind == RunKind::Update || kind == RunKind::Repair || kind == RunKind::VersionRollback) {
    // The workers about to be stopped are remembered until they run again.
    for (const std::string& worker : activeWorkers) {
      // Adds without duplicates: with b remembered and a and b active, the list becomes b, a and
      // is sorted to a, b. A worker stopped by an interrupted run is no longer active, so the
      // remembered list may be the only place that names it.
      if (std::find(journal.stoppedWorkers.begin(), journal.stoppedWorkers.end(), worker) ==
          journal.stoppedWorkers.end()) {
        journal.stoppedWorkers.push_back(worker);
      }
    }
    std::sort(journal.stoppedWorkers.begin(), journal.stoppedWorkers.end());
  }
  journal.run = JournalRun{.kind = kind, .step = std::string(step), .startedAt = system_.now(),
                           .activeWorkers = activeWorkers, .rootBefore = std::move(rootBefore),
                           .exchange = std::move(exchange), .rollback = std::move(rollback)};
  // On failure running_ is not set, and the caller learns that the run has no journal to recover
  // from.
  if (auto err = store(journal)) {
    logger::Error("Could not write the run journal: {}", err.text());
    return err;
  }
  running_ = true;
  logger::Debug("Run journal: {} begun at: {}", runKindName(kind), step);
  historyBegin(interrupted, interruptedVersion);
  return {};
}

// A failed write is only a warning: the journal then names an earlier step and the run goes on.
// Use changeRun where the caller must know that the entry is stored.
void RunJournal::record(std::string_view step) {
  if (!running_ || !journal_ || !journal_->run) return;
  Journal journal = *journal_;
  journal.run->step = std::string(step);
  if (auto err = store(journal)) {
    logger::Warn("Could not write the run journal: {}", err.text());
    return;
  }
  logger::Debug("Run journal: step: {}", step);
}

// An empty `exchange` clears the one recorded before.
Error RunJournal::recordExchange(const std::optional<JournalExchange>& exchange) {
  return changeRun([&](JournalRun& run) { run.exchange = exchange; });
}

void RunJournal::recordRollback() {
  if (!running_ || !journal_ || !journal_->run) return;
  Journal journal = *journal_;
  // On a second call the kind is already Rollback, so the step that failed is not replaced by the
  // rollback's own step.
  if (journal.run->kind != RunKind::Rollback) failedStep_ = journal.run->step;
  journal.run->kind = RunKind::Rollback;
  journal.run->step = "Rolling back installation";
  // The rollback must go on even if the journal cannot be written, so this only warns.
  if (auto err = store(journal)) logger::Warn("Could not write the run journal: {}", err.text());
}

std::vector<std::string> RunJournal::stoppedWorkers() const {
  return journal_ ? journal_->stoppedWorkers : std::vector<std::string>{};
}

// Changes the list in memory only. It reaches the disk with the next store, as each journal write
// starts from a copy of journal_.
void RunJournal::workersStarted(const std::vector<std::string>& stillStopped) {
  if (!journal_) return;
  journal_->stoppedWorkers = stillStopped;
  std::sort(journal_->stoppedWorkers.begin(), journal_->stoppedWorkers.end());
}

// Closes the run: flushes the files, completes the history, then writes the journal without an
// open run. With no run in progress it does nothing and returns success.
Error RunJournal::end(std::string_view result) {
  if (!running_ || !journal_ || !journal_->run) return {};
  // The flush comes first so that the journal cannot report success for files that are not yet on
  // disk. `durable` holds the flush's error, so it tests true when the flush failed.
  Error durable = system_.syncWrittenFiles();
  if (durable) logger::Error("Could not flush the written files to disk: {}", durable.text());
  Journal journal = *journal_;
  // The kind of the run as it began: a rolled-back new installation ended
  // as a failed new installation.
  const RunKind kind = journal.run->kind == RunKind::Rollback ? RunKind::NewInstallation : journal.run->kind;
  // After a rollback this is the step that failed, not the rollback step now in the journal.
  const std::string step = failedStep_.value_or(journal.run->step);
  const JournalRun ended = *journal.run;
  journal.run.reset();
  // A rolled-back run leaves the version it brought back.
  if (ended.rollback && (result == kRolledBack || ended.kind == RunKind::VersionRollback)) {
    journal.version = ended.rollback->from;
  }
  journal.lastRun = JournalLastRun{.kind = kind, .result = std::string(durable ? "failure" : result), .step = step,
                                   .finishedAt = system_.now()};
  // Cleared before the final store, so later record calls do nothing even when that store fails.
  running_ = false;
  if (adopted_) {
    // An earlier process's run: its open history entry is closed.
    (void)changeHistory([&](RunHistory& history) {
      // journal_ still holds the state before closing, so the entry gets the version the run was
      // installing, not the one brought back.
      closeOpenRun(history, ended, journal_->version, journal.lastRun->result, journal.lastRun->finishedAt);
      for (auto it = history.runs.rbegin(); it != history.runs.rend(); ++it) {
        if (it->startedAt == ended.startedAt && it->kind == ended.kind) {
          // closeOpenRun copied the journal's step; this puts in the failed step where one is
          // known.
          it->step = step;
          break;
        }
      }
    });
  } else {
    (void)historyEnd(*journal.lastRun);
  }
  // After a failed flush the run is still closed, with the result "failure", and the caller gets
  // an error whether or not this write succeeds.
  if (durable) {
    if (auto err = store(journal)) logger::Warn("Could not write the run journal: {}", err.text());
    return Error(fmt::format("Could not flush the written files to disk: {}", durable.text()));
  }
  // If this write fails, the stored journal still shows the run as open, and the next load finds
  // it as interrupted.
  if (auto err = store(journal)) {
    logger::Error("Could not close the run journal: {}", err.text());
    return Error(fmt::format("Could not close the run journal: {}", err.text()));
  }
  return {};
}

// Closes an interrupted run as a successful new installation. It works on what load read and does
// not need running_ or adoptInterrupted.
Error RunJournal::closeFinishedForward() {
  if (!journal_ || !journal_->run) return {};
  Journal journal = *journal_;
  const std::string step = journal.run->step;
  journal.run.reset();
  journal.lastRun = JournalLastRun{
      .kind = RunKind::NewInstallation, .result = "success", .step = step, .finishedAt = system_.now()};
  (void)changeHistory([&](RunHistory& history) {
    // journal_ still has the run here, because store comes after the history.
    closeOpenRun(history, journal_->run, journal_->version, "success", journal.lastRun->finishedAt);
  });
  if (auto err = store(journal)) {
    logger::Error("Could not close the run journal: {}", err.text());
    return Error(fmt::format("Could not close the run journal: {}", err.text()));
  }
  return {};
}

// Ends a removal by deleting the state folder, journal included, instead of writing a closed
// journal.
Error RunJournal::endRemovalAndForget() {
  Error durable = system_.syncWrittenFiles();
  // When the flush fails the folder stays, and end records the removal as failed.
  if (durable) return end("failure");
  bool historyKept = false;
  if (running_ && journal_ && journal_->run) {
    // The history is completed before the folder goes, because removeStateFolder leaves the
    // history file in place.
    historyKept = historyEnd(JournalLastRun{
        .kind = RunKind::Removal, .result = "success", .step = journal_->run->step, .finishedAt = system_.now()});
  }
  if (auto err = system_.removeStateFolder()) {
    logger::Warn("Error removing the state folder {}: {}", layout::kStateDir, err.text());
    return {};
  }
  if (historyKept) {
    logger::Info("State folder {} removed but for the run history {}", layout::kStateDir, layout::kHistoryFile);
  } else {
    logger::Info("State folder {} removed", layout::kStateDir);
  }
  running_ = false;
  // With no journal in memory, later record and end calls return early and do not write into the
  // removed folder.
  journal_.reset();
  return {};
}

}  // namespace qv6
