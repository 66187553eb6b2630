// The run journal as a run keeps it: the start of the run before its first
// change, the step about to change the host before each such step, and the
// end (README, "Run journal and recovery"). The file itself is the host's
// (host/run_journal.h); it is read and written through the System.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flows/system.h"
#include "host/root_snapshot.h"
#include "host/run_history.h"
#include "host/run_journal.h"

namespace qv6 {

// The step of an update's rollback, from its start to its end.
inline constexpr std::string_view kRollingBackStep = "Rolling back the update";

class RunJournal {
 public:
  explicit RunJournal(System& system) : system_(system) {}

  // Reads the journal of the state folder (Debug, or Info when a run never
  // ended, says what it holds). The read error of a damaged one; nothing is
  // loaded then.
  Error load();

  // The run that the loaded journal shows in progress: one that never ended.
  [[nodiscard]] std::optional<JournalRun> interruptedRun() const;

  // Records the start of a run of `kind` at `step` (a maintenance with the
  // workers active when it began, a new installation with what the root held
  // before it); the run must not start when this fails (the Error line is
  // logged here).
  Error begin(RunKind kind, std::string_view step, const std::vector<std::string>& activeWorkers = {},
              std::optional<RootSnapshot> rootBefore = std::nullopt,
              std::optional<JournalRollback> rollback = std::nullopt,
              std::optional<JournalExchange> exchange = std::nullopt);

  // Records the step that is about to change the host; a failed write is a
  // Warn line and the run goes on. Nothing before a run has begun.
  void record(std::string_view step);

  // The maintenance's exchange of the installed tree: the staged entries
  // with the entry whose exchange begins (empty before the first), or
  // nothing once the last is done or all are put back. The write's error
  // (also logged): an exchange must not begin unless the journal names it.
  Error recordExchange(const std::optional<JournalExchange>& exchange);

  // An update that rolls back on failure: the snapshot's copies once taken;
  // the start of its rollback, with the failure it rolls back from (the run
  // then ends with the step that failed); and, once its new version has
  // passed the health check, neither rollback nor exchange any more, so
  // that an interrupted run keeps the new version. Each returns the write's
  // error (also logged).
  Error recordSnapshot(const std::vector<ExchangeEntry>& snapshot);
  Error recordRestoring(std::string_view reason);
  Error recordProven();

  // Takes over the run an earlier process left in progress, to end it (an
  // interrupted update rolled back by the recovery).
  void adoptInterrupted();

  // The run stops without ending: the journal keeps it in progress, so the
  // next run finishes what it left (an exchange it could not put back).
  void leaveInProgress() { running_ = false; }

  // Records that the new installation in progress is being rolled back; the
  // run ends with the step that failed.
  void recordRollback();

  // The worker units a maintenance stopped and that have not run again
  // since, as loaded (a maintenance's begin adds its own).
  [[nodiscard]] std::vector<std::string> stoppedWorkers() const;

  // After a maintenance started its workers again: `stillStopped` (those
  // that did not start) stay remembered, the others are forgotten. Stored
  // with the end of the run.
  void workersStarted(const std::vector<std::string>& stillStopped);

  // Ends the run begun: makes what it wrote durable, then records no run in
  // progress and the last run with `result` ("success", "failure",
  // "completed-with-errors") and the step it had reached (a rolled-back new
  // installation: the step that failed). An error whose text
  // is the whole sentence for the "!!" line when either fails: "Could not
  // flush the written files to disk: <why>" (the journal then records
  // "failure") or "Could not close the run journal: <why>". No run begun:
  // nothing.
  Error end(std::string_view result);

  // Closes a new installation that an earlier run left in progress and that
  // this run finished: no run in progress, the last run a successful new
  // installation. The write's error, as for end().
  Error closeFinishedForward();

  // After a removal that completed without errors: makes it durable and
  // removes the state folder, last, but for the run history. Errors as for
  // end().
  Error endRemovalAndForget();

  // The path of the journal file, for the lines that name it.
  static std::string path();

 private:
  Error store(const Journal& journal);
  // Stores the run in progress as `change` leaves it.
  Error changeRun(const std::function<void(JournalRun&)>& change);

  // The run history follows the journal: a run is added when it begins and
  // closed when it ends. Its failures are Warn lines, never the run's; a
  // history that cannot be read is left as it is for the rest of the run.
  bool changeHistory(const std::function<void(RunHistory&)>& change);
  void historyBegin(const std::optional<JournalRun>& interrupted, const std::string& interruptedVersion);
  bool historyEnd(const JournalLastRun& ended);

  System& system_;
  // The journal as loaded at the start, then as this run last wrote it.
  std::optional<Journal> journal_;
  bool running_ = false;  // this process began a run
  // The run this process began, as the history knows it.
  std::optional<HistoryEntry> historyEntry_;
  // A rolled-back new installation: the step that failed.
  std::optional<std::string> failedStep_;
  bool historyUnreadable_ = false;
  bool adopted_ = false;  // the run in progress is an earlier process's
};

// "an interrupted update (at: <step>)": how the lines of the next run name
// a run that never ended.
std::string describeInterrupted(const JournalRun& run);

}  // namespace qv6
