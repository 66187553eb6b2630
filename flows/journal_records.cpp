#include "flows/journal_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/version.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
std::string describeInterrupted(const JournalRun& run) {
  return fmt::format("an interrupted {} (at: {})", runKindName(run.kind), run.step);
}

std::string RunJournal::path() { return layout::kStateDir + "/" + layout::kJournalFile; }

Error RunJournal::store(const Journal& journal) {
  if (auto err = system_.writeJournal(journal)) return err;
  journal_ = journal;
  return {};
}

Error RunJournal::load() {
  auto read = system_.readJournal();
  if (!read) return read.error();
  journal_ = std::move(*read);
  if (journal_) {
    // Info when a run never ended (recovery follows), otherwise Debug: the
    // log of an ordinary run stays as it was.
    const logger::Level level = journal_->run ? logger::Level::Info : logger::Level::Debug;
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

Error RunJournal::begin(RunKind kind, std::string_view step, const std::vector<std::string>& activeWorkers,
                        std::optional<RootSnapshot> rootBefore) {
  Journal journal = journal_.value_or(Journal{});
  journal.version = std::string(kProductVersion);
  if (kind == RunKind::Update || kind == RunKind::Repair) {
    // The workers about to be stopped are remembered until they run again.
    for (const std::string& worker : activeWorkers) {
      if (std::find(journal.stoppedWorkers.begin(), journal.stoppedWorkers.end(), worker) ==
          journal.stoppedWorkers.end()) {
        journal.stoppedWorkers.push_back(worker);
      }
    }
    std::sort(journal.stoppedWorkers.begin(), journal.stoppedWorkers.end());
  }
  journal.run = JournalRun{.kind = kind, .step = std::string(step), .startedAt = system_.now(),
                           .activeWorkers = activeWorkers, .rootBefore = std::move(rootBefore)};
  if (auto err = store(journal)) {
    logger::Error("Could not write the run journal: {}", err.text());
    return err;
  }
  running_ = true;
  logger::Debug("Run journal: {} begun at: {}", runKindName(kind), step);
  return {};
}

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

Error RunJournal::recordExchange(const std::optional<JournalExchange>& exchange) {
  if (!running_ || !journal_ || !journal_->run) return Error("no run in progress");
  Journal journal = *journal_;
  journal.run->exchange = exchange;
  if (auto err = store(journal)) {
    logger::Error("Could not write the run journal: {}", err.text());
    return err;
  }
  return {};
}

void RunJournal::recordRollback() {
  if (!running_ || !journal_ || !journal_->run) return;
  Journal journal = *journal_;
  journal.run->kind = RunKind::Rollback;
  journal.run->step = "Rolling back installation";
  if (auto err = store(journal)) logger::Warn("Could not write the run journal: {}", err.text());
}

std::vector<std::string> RunJournal::stoppedWorkers() const {
  return journal_ ? journal_->stoppedWorkers : std::vector<std::string>{};
}

void RunJournal::workersStarted(const std::vector<std::string>& stillStopped) {
  if (!journal_) return;
  journal_->stoppedWorkers = stillStopped;
  std::sort(journal_->stoppedWorkers.begin(), journal_->stoppedWorkers.end());
}

Error RunJournal::end(std::string_view result) {
  if (!running_ || !journal_ || !journal_->run) return {};
  Error durable = system_.syncWrittenFiles();
  if (durable) logger::Error("Could not flush the written files to disk: {}", durable.text());
  Journal journal = *journal_;
  // The kind of the run as it began: a rolled-back new installation ended
  // as a failed new installation.
  const RunKind kind = journal.run->kind == RunKind::Rollback ? RunKind::NewInstallation : journal.run->kind;
  const std::string step = journal.run->step;
  journal.run.reset();
  journal.lastRun = JournalLastRun{.kind = kind, .result = std::string(durable ? "failure" : result), .step = step,
                                   .finishedAt = system_.now()};
  running_ = false;
  if (durable) {
    if (auto err = store(journal)) logger::Warn("Could not write the run journal: {}", err.text());
    return Error(fmt::format("Could not flush the written files to disk: {}", durable.text()));
  }
  if (auto err = store(journal)) {
    logger::Error("Could not close the run journal: {}", err.text());
    return Error(fmt::format("Could not close the run journal: {}", err.text()));
  }
  return {};
}

Error RunJournal::closeFinishedForward() {
  if (!journal_ || !journal_->run) return {};
  Journal journal = *journal_;
  const std::string step = journal.run->step;
  journal.run.reset();
  journal.lastRun = JournalLastRun{
      .kind = RunKind::NewInstallation, .result = "success", .step = step, .finishedAt = system_.now()};
  if (auto err = store(journal)) {
    logger::Error("Could not close the run journal: {}", err.text());
    return Error(fmt::format("Could not close the run journal: {}", err.text()));
  }
  return {};
}

Error RunJournal::endRemovalAndForget() {
  Error durable = system_.syncWrittenFiles();
  if (durable) return end("failure");
  if (auto err = system_.removeStateFolder()) {
    logger::Warn("Error removing the state folder {}: {}", layout::kStateDir, err.text());
    return {};
  }
  logger::Info("State folder {} removed", layout::kStateDir);
  running_ = false;
  journal_.reset();
  return {};
}

}  // namespace qv6
