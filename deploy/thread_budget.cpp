#include "deploy/thread_budget.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {

ThreadBudget::ThreadBudget(unsigned threads) : size_(std::max(threads, 1U)), free_(size_ - 1) {}

BudgetThread ThreadBudget::tryStart(std::function<void()> work) {
  if (free_ == 0 || refused_) return {};
  --free_;
  // Threads inherit the mask of the thread that starts them.
  StopSignalsBlocked blocked;
  try {
    return BudgetThread(std::thread([this, work = std::move(work)] {
      work();
      std::lock_guard lock(mutex_);
      ++free_;
      changed_.notify_all();
    }));
  } catch (const std::system_error& e) {
    ++free_;
    refused_ = true;
    logger::Debug("Copying with {} threads: {}", size_ - free_, e.what());
    return {};
  }
}

void ThreadBudget::offer(SharedWork& work) {
  offered_.push_back(&work);
  changed_.notify_all();
}

void ThreadBudget::withdraw(SharedWork& work) { std::erase(offered_, &work); }

bool ThreadBudget::runUnit(SharedWork& work, std::unique_lock<std::mutex>& lock) {
  const std::optional<std::size_t> unit = work.claim();
  if (!unit) return false;
  lock.unlock();
  Error err = work.run(*unit);
  lock.lock();
  work.finish(*unit, std::move(err));
  changed_.notify_all();
  return true;
}

bool ThreadBudget::helpOnce(std::unique_lock<std::mutex>& lock) {
  // The owner of a work waits for every unit handed out before it
  // withdraws it and ends, so the work outlives the unit run here.
  for (SharedWork* work : offered_) {
    if (runUnit(*work, lock)) return true;
  }
  return false;
}

void ThreadBudget::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                        std::chrono::milliseconds grace) {
  if (grace.count() > 0 && changed_.wait_for(lock, grace, ready)) return;
  while (!ready()) {
    if (!helpOnce(lock)) changed_.wait(lock);
  }
}

}  // namespace qv6
