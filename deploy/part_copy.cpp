/*
 * Spreads the parts of one file over several threads through a work object offered to the budget.
 * PartCopy hands out part indexes and tallies finished bytes and the first error, while
 * copyFileParts starts helpers, works on parts itself and passes the byte counts on from its own
 * thread. The object lives on that thread's stack, so the work is withdrawn and the parts in
 * flight awaited before the function returns.
 */
#include "deploy/part_copy.h"

#include <optional>
#include <utility>

#include "host/interrupt.h"

namespace qv6 {
namespace {

// The parts of one file, handed out one at a time. Under the budget's lock
// but for run().
class PartCopy final : public SharedWork {
 public:
  PartCopy(const PayloadFile& file, const std::vector<PayloadPart>& parts, int fd)
      : file_(file), parts_(parts), fd_(fd) {}

  std::optional<std::size_t> claim() override {
    if (error_) return std::nullopt;
    if (auto err = interruption()) {
      // Kept as the copy's error, so an interrupted copy returns a failure even when no part
      // failed.
      error_ = std::move(err);
      return std::nullopt;
    }
    if (next_ >= parts_.size()) return std::nullopt;
    ++inFlight_;
    return next_++;
  }

  Error run(std::size_t index) override { return file_.copyPartTo(index, fd_); }

  void finish(std::size_t index, Error err) override {
    --inFlight_;
    if (!err) {
      done_ += parts_[index].size;
    } else if (!error_) {
      error_ = std::move(err);
    }
  }

  // Parts no thread has taken yet, none after a failure.
  [[nodiscard]] std::size_t unclaimed() const { return error_ ? 0 : parts_.size() - next_; }
  [[nodiscard]] bool inFlight() const { return inFlight_ != 0; }
  [[nodiscard]] bool unreported() const { return done_ != reported_; }
  // Bytes finished since the last call.
  std::uint64_t report() { return done_ - std::exchange(reported_, done_); }
  Error takeError() { return std::move(error_); }

  unsigned helpers = 0;  // helper threads copying parts

 private:
  const PayloadFile& file_;
  const std::vector<PayloadPart>& parts_;
  const int fd_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
  Error error_;
};

}  // namespace

Error copyFileParts(const PayloadFile& file, const std::vector<PayloadPart>& parts, int fd, ThreadBudget& budget,
                    const std::function<void(std::uint64_t)>& progress) {
  PartCopy copy(file, parts, fd);
  std::vector<BudgetThread> helpers;
  std::unique_lock lock(budget.mutex());
  // Calls progress with the lock released, so other threads can claim and finish parts meanwhile.
  // What they finish during the call is left for the next report.
  auto reportProgress = [&] {
    if (!copy.unreported()) return;
    const std::uint64_t n = copy.report();
    lock.unlock();
    progress(n);
    lock.lock();
  };
  auto helper = [&budget, &copy] {
    std::unique_lock helperLock(budget.mutex());
    while (budget.runUnit(copy, helperLock)) {
    }
    --copy.helpers;
  };

  budget.offer(copy);
  do {
    // One helper per part beyond the one this thread copies next.
    while (copy.unclaimed() > copy.helpers + 1) {
      BudgetThread thread = budget.tryStart(helper);
      if (!thread) break;
      ++copy.helpers;
      helpers.push_back(std::move(thread));
    }
    reportProgress();
  } while (budget.runUnit(copy, lock));
  budget.withdraw(copy);
  while (copy.inFlight() || copy.unreported()) {
    budget.wait(lock, [&copy] { return !copy.inFlight() || copy.unreported(); });
    reportProgress();
  }
  Error err = copy.takeError();
  // Released before the helpers are waited for, since each needs the lock to count itself out.
  lock.unlock();
  helpers.clear();
  return err;
}

}  // namespace qv6
