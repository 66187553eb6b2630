// Jobs that write the host in a fixed order, run ahead of their turn on
// threads of a ThreadBudget and handed back strictly in that order.
//
// The caller walks the jobs in order and takes each in its turn (take):
// a job that ran ahead is handed over with whatever it stored, and the
// caller reports it as if it had run it then; a job that did not run ahead
// is left to the caller, which runs it then. So every log line and every
// bar is written by the caller, in order, whatever ran where.
//
// What may run ahead, and how far:
// - a folder job (making a folder) runs when the executor reaches it, on
//   the caller's thread, so that a folder exists before anything inside it
//   is started;
// - a file job runs on a lane, a thread of the budget, and only when its
//   target does not exist yet: a file that was on the host before is
//   written only in its turn, once everything before it has succeeded;
// - at most `aheadPerLane` file jobs per lane are ahead of the caller's
//   turn (0: no limit), and nothing starts ahead once a job has failed or
//   a signal has stopped the run.
//
// When the caller stops before taking every job (a failure in turn), or
// the executor ends with jobs not taken, no further job is started, the
// running ones are let finish, and what the jobs that ran and were never
// taken made new is removed again, newest first (files, then the folders
// they were in), so that the host holds what running every job in its
// turn would have left.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "deploy/thread_budget.h"

namespace qv6 {

class OrderedExecutor {
 public:
  enum class Kind { File, Folder };

  // What a job did: whether it failed (nothing after it starts ahead then)
  // and whether its target did not exist before it made it.
  struct Outcome {
    bool failed = false;
    bool made = false;
  };

  struct Job {
    Kind kind = Kind::File;
    std::string target;  // the host path the job writes
    // Runs the job; a file job possibly on another thread. Keeps whatever
    // the caller's report needs where the caller finds it.
    std::function<Outcome()> run;
  };

  struct Limits {
    unsigned lanes = 1;            // threads of the budget at most
    std::size_t aheadPerLane = 0;  // file jobs ahead of the turn per lane; 0: no limit
  };

  // Starts what may run ahead of the first job's turn.
  OrderedExecutor(ThreadBudget& budget, std::vector<Job> jobs, Limits limits);
  // stop(), and waits for the lanes to end.
  ~OrderedExecutor();
  OrderedExecutor(const OrderedExecutor&) = delete;
  OrderedExecutor& operator=(const OrderedExecutor&) = delete;

  // The turn of job `index`, the one after the last taken: starts what
  // may run ahead of it, waits for the job if it is running, and hands it
  // over. True when it ran (ahead, or, for a folder job, now); false when
  // the caller runs it now, in its turn.
  bool take(std::size_t index);

  // Starts nothing more, lets the running jobs finish, and removes what
  // the jobs that ran ahead and were not taken made, newest first.
  void stop();

 private:
  static constexpr std::size_t kNoFailure = static_cast<std::size_t>(-1);

  enum class State { Waiting, Queued, Running, Ran, InTurn, Taken };
  struct Entry {
    Job job;
    State state = State::Waiting;
    bool onLane = false;  // handed to the lanes, counted in ahead_ until taken
    Outcome outcome;
  };

  // Under the lock: dispatches the jobs in order, the first `due` of them
  // whatever the limits (their turn has come), the ones after them as far
  // as the limits allow.
  void dispatch(std::unique_lock<std::mutex>& lock, std::size_t due);
  bool mayRunAhead();
  void startLane();
  void lane();
  // Runs the entry at `index` with the lock released and records its outcome.
  void runEntry(std::size_t index, std::unique_lock<std::mutex>& lock);
  void undo();

  ThreadBudget& budget_;
  const Limits limits_;

  // Under the budget's lock.
  std::vector<Entry> entries_;
  std::deque<std::size_t> queue_;
  std::size_t next_ = 0;               // the next job to dispatch
  std::size_t taken_ = 0;              // jobs taken so far
  std::size_t ahead_ = 0;              // jobs handed to the lanes and not taken
  std::size_t failedAt_ = kNoFailure;  // the first job that failed while the executor ran it
  unsigned lanes_ = 0;                 // lanes running
  unsigned idle_ = 0;                  // lanes waiting for a job
  bool closed_ = false;                // nothing more will be queued

  // The caller's thread only.
  std::vector<BudgetThread> threads_;
};

}  // namespace qv6
