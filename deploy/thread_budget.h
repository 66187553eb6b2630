// The threads one deployment may keep busy at once, shared by everything in
// it that works off the calling thread: the folder copies' workers, the
// copies of the programs ahead of their turn and the parts of a split file.
//
// The budget counts the calling thread as one of its threads; the others
// are started through tryStart, each on a free share, and give the share
// back when their work ends. Nobody waits for a share: a user that gets no
// thread does the work on its own thread, so the deployment never holds
// more busy threads than the budget, whatever the mix of work.
//
// A thread of the budget that has to wait (for a result, or for more work)
// does not sit idle while a split file is being copied: it copies one part
// of it at a time until what it waits for has come (wait). Such work is
// offered on the budget by the split file's copy (SharedWork), in small
// units that need nothing else to finish, so a wait never depends on
// another wait and nothing can deadlock.
//
// One mutex guards the scheduling state of every user of a budget and one
// condition variable announces each change of it: the state is small and
// changes a few times per file, so a single lock costs nothing measurable
// and makes every wait a wait on one condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv6 {

class ThreadBudget;

// Work that any thread of a budget may take a unit of while it waits.
// claim and finish run under the budget's lock, run without it.
class SharedWork {
 public:
  virtual ~SharedWork() = default;
  // The next unit to run, or nullopt when none is left to hand out.
  virtual std::optional<std::size_t> claim() = 0;
  virtual Error run(std::size_t unit) = 0;
  virtual void finish(std::size_t unit, Error err) = 0;
};

// A thread started on a share of a budget; joined when it is destroyed.
class BudgetThread {
 public:
  BudgetThread() = default;
  explicit BudgetThread(std::thread thread) : thread_(std::move(thread)) {}
  BudgetThread(BudgetThread&&) = default;
  BudgetThread& operator=(BudgetThread&&) = delete;
  ~BudgetThread() {
    if (thread_.joinable()) thread_.join();
  }
  explicit operator bool() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

class ThreadBudget {
 public:
  // A budget of `threads` busy threads, the calling one included (0 counts
  // as 1).
  explicit ThreadBudget(unsigned threads);
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  [[nodiscard]] unsigned size() const { return size_; }

  // Guards the scheduling state of the budget's users.
  [[nodiscard]] std::mutex& mutex() { return mutex_; }
  // Wakes every thread waiting in wait(); call after each change of state
  // that one may be waiting for.
  void notify() { changed_.notify_all(); }

  // Starts `work` on a thread of its own when a share is free; under the
  // lock. The thread starts with the stop signals blocked, so they reach
  // the thread that owns the run, and gives its share back when `work`
  // returns. An empty BudgetThread when no share is free, or when the
  // system refuses a thread: that is logged once, at Debug, and the budget
  // then hands out no further thread.
  BudgetThread tryStart(std::function<void()> work);

  // Waits, under the lock, until `ready()`: for `grace` without doing
  // anything else (a wait that short is not worth a part of a file), then
  // copying units of the shared work offered meanwhile.
  void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
            std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Offers `work` to waiting threads until it is withdrawn; under the lock.
  // Withdrawing hands out no further unit; units already handed out end
  // with their finish(), which the owner of `work` waits for.
  void offer(SharedWork& work);
  void withdraw(SharedWork& work);

  // Runs one unit of `work`, or, for helpOnce, of any work offered; under
  // the lock, which they release while the unit runs. False when no unit
  // was to be had.
  bool runUnit(SharedWork& work, std::unique_lock<std::mutex>& lock);
  bool helpOnce(std::unique_lock<std::mutex>& lock);

 private:
  const unsigned size_;
  unsigned free_;  // shares not taken; the calling thread holds one
  bool refused_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SharedWork*> offered_;
};

}  // namespace qv6
