/*
 * Runs a list of jobs partly ahead of the caller's turn, with the budget's mutex guarding the
 * state shared with the lanes. dispatch hands the jobs out strictly by index, from the constructor
 * and again at the start of each take; lanes pull file jobs from queue_, and take settles whether
 * the job has run or is left to the caller. stop closes the queue, ends the lanes and only then
 * undoes what was never taken.
 */
#include "deploy/ordered_executor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "deploy/copy_engine.h"
#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// How long the caller waits for a running job before it helps with the
// parts of a split file instead: longer than most files take, so that the
// caller does not hold up its own walk for a part.
constexpr std::chrono::milliseconds kHelpAfter{5};

}  // namespace

OrderedExecutor::OrderedExecutor(ThreadBudget& budget, std::vector<Job> jobs, Limits limits)
    : budget_(budget), limits_(limits) {
  entries_.reserve(jobs.size());
  // The entries reach their final number before the first lane can start. References to them are
  // held while the lock is released, so the vector must not grow later.
  for (Job& job : jobs) entries_.push_back(Entry{.job = std::move(job)});
  std::unique_lock lock(budget_.mutex());
  dispatch(lock, 0);
}

OrderedExecutor::~OrderedExecutor() { stop(); }

void OrderedExecutor::startLane() {
  if (lanes_ >= limits_.lanes) return;
  BudgetThread thread = budget_.tryStart([this] { lane(); });
  if (!thread) return;
  ++lanes_;
  threads_.push_back(std::move(thread));
}

bool OrderedExecutor::mayRunAhead() {
  if (failedAt_ != kNoFailure || closed_ || interruption()) return false;
  if (lanes_ == 0) startLane();
  if (lanes_ == 0) return false;
  // The allowance grows with the lanes: with 2 lanes and 4 per lane, a file is accepted while
  // ahead_ is at most 7 and refused at 8.
  return limits_.aheadPerLane == 0 || ahead_ < lanes_ * limits_.aheadPerLane;
}

void OrderedExecutor::dispatch(std::unique_lock<std::mutex>& lock, std::size_t due) {
  while (next_ < entries_.size()) {
    const std::size_t index = next_;
    const bool ahead = index >= due;
    if (ahead && !mayRunAhead()) return;
    Entry& entry = entries_[index];
    ++next_;
    if (entry.job.kind == Kind::Folder) {
      runEntry(index, lock);
      continue;
    }
    if (!ahead || pathOccupied(entry.job.target)) {
      entry.state = State::InTurn;
      continue;
    }
    entry.state = State::Queued;
    entry.onLane = true;
    ++ahead_;
    queue_.push_back(index);
    if (queue_.size() > idle_) startLane();
    budget_.notify();
  }
  // Closing here lets lanes leave as soon as the queue is drained, instead of waiting for stop.
  if (next_ == entries_.size()) {
    closed_ = true;
    budget_.notify();
  }
}

void OrderedExecutor::runEntry(std::size_t index, std::unique_lock<std::mutex>& lock) {
  Entry& entry = entries_[index];
  entry.state = State::Running;
  lock.unlock();
  Outcome outcome = entry.job.run();
  lock.lock();
  entry.outcome = outcome;
  entry.state = State::Ran;
  // Lanes finish out of order, so the minimum keeps the earliest failure: if job 7 fails and then
  // job 4, failedAt_ ends at 4. Until then a queued job 5 still runs, as it comes before 7.
  if (outcome.failed) failedAt_ = std::min(failedAt_, index);
}

void OrderedExecutor::lane() {
  std::unique_lock lock(budget_.mutex());
  for (;;) {
    ++idle_;
    budget_.wait(lock, [this] { return !queue_.empty() || closed_; });
    --idle_;
    if (queue_.empty()) break;
    const std::size_t index = queue_.front();
    queue_.pop_front();
    Entry& entry = entries_[index];
    if (index > failedAt_) {
      // Behind a failure: left for a turn that is not going to come.
      entry.state = State::InTurn;
      budget_.notify();
      continue;
    }
    runEntry(index, lock);
    budget_.notify();
  }
  --lanes_;
}

bool OrderedExecutor::take(std::size_t index) {
  std::unique_lock lock(budget_.mutex());
  dispatch(lock, index + 1);
  Entry& entry = entries_[index];
  if (entry.state == State::Queued) {
    // Not started yet: the caller copies it now rather than wait for a lane.
    std::erase(queue_, index);
    entry.state = State::InTurn;
  }
  budget_.wait(lock, [&entry] { return entry.state != State::Running; }, kHelpAfter);
  // Gives back the place counted in dispatch, even when no lane ever ran the job.
  if (entry.onLane) --ahead_;
  const bool ran = entry.state == State::Ran;
  entry.state = State::Taken;
  taken_ = index + 1;
  return ran;
}

void OrderedExecutor::stop() {
  {
    std::lock_guard lock(budget_.mutex());
    closed_ = true;
    for (std::size_t index : queue_) entries_[index].state = State::InTurn;
    queue_.clear();
    budget_.notify();
  }
  // Each lane ends once the job it runs has ended.
  threads_.clear();
  undo();
}

void OrderedExecutor::undo() {
  // With next_ at 8 and taken_ at 5 this visits 7, 6 and 5. Going backwards empties a folder
  // before its own rmdir.
  for (std::size_t index = next_; index-- > taken_;) {
    Entry& entry = entries_[index];
    if (entry.state != State::Ran || !entry.outcome.made) continue;
    // Cleared before the removal, so that a second stop, such as the destructor's, does not remove
    // the target again.
    entry.outcome.made = false;
    const char* target = entry.job.target.c_str();
    if (entry.job.kind == Kind::File ? ::unlink(target) == 0 : ::rmdir(target) == 0) continue;
    const bool file = entry.job.kind == Kind::File;
    logger::Debug("Could not remove {} {} ahead of a failure: {}", entry.job.target, file ? "copied" : "made",
                  Error::fromErrno(errno, file ? "unlink" : "rmdir", entry.job.target).text());
  }
}

}  // namespace qv6
