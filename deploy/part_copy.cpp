#include "deploy/part_copy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

class PartCopy {
 public:
  PartCopy(const PayloadFile& file, const std::vector<PayloadPart>& parts, int fd)
      : file_(file), parts_(parts), fd_(fd) {}

  // Copies parts until none is left or the copy stops; true when it may go
  // on.
  bool copyNext() {
    {
      std::lock_guard lock(mutex_);
      if (error_) return false;
    }
    const std::size_t index = next_.fetch_add(1);
    if (index >= parts_.size()) return false;
    Error err = file_.copyPartTo(index, fd_);
    std::lock_guard lock(mutex_);
    if (err) {
      if (!error_) error_ = std::move(err);
    } else {
      done_ += parts_[index].size;
    }
    changed_.notify_all();
    return !error_;
  }

  void helper() {
    while (copyNext()) {
    }
    std::lock_guard lock(mutex_);
    --helpers_;
    changed_.notify_all();
  }

  void stop(Error err) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(err);
  }

  // Bytes finished since the last call.
  std::uint64_t progress() {
    std::lock_guard lock(mutex_);
    const std::uint64_t n = done_ - reported_;
    reported_ = done_;
    return n;
  }

  // Waits a little for a change; true while helpers still run.
  bool helpersRunning() {
    std::unique_lock lock(mutex_);
    if (helpers_ == 0) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
    return helpers_ != 0;
  }

  void startHelpers(unsigned count) {
    StopSignalsBlocked blocked;
    for (unsigned i = 0; i < count; ++i) {
      try {
        {
          std::lock_guard lock(mutex_);
          ++helpers_;
        }
        threads_.emplace_back([this] { helper(); });
      } catch (const std::system_error& e) {
        std::lock_guard lock(mutex_);
        --helpers_;
        logger::Debug("Decompressing with {} more threads: {}", threads_.size(), e.what());
        break;
      }
    }
  }

  Error finish() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return error_;
  }

  PartCopy(const PartCopy&) = delete;
  PartCopy& operator=(const PartCopy&) = delete;
  ~PartCopy() {
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  const PayloadFile& file_;
  const std::vector<PayloadPart>& parts_;
  const int fd_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  Error error_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
  unsigned helpers_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

Error copyFileParts(const PayloadFile& file, const std::vector<PayloadPart>& parts, int fd, unsigned threads,
                    const std::function<void(std::uint64_t)>& progress) {
  PartCopy copy(file, parts, fd);
  const std::size_t useful = parts.size();
  if (threads > 1 && useful > 1) copy.startHelpers(static_cast<unsigned>(std::min<std::size_t>(threads, useful)) - 1);
  for (;;) {
    if (auto err = interruption()) {
      copy.stop(std::move(err));
      break;
    }
    const bool more = copy.copyNext();
    if (const std::uint64_t n = copy.progress()) progress(n);
    if (!more) break;
  }
  while (copy.helpersRunning()) {
    if (auto err = interruption()) copy.stop(std::move(err));
    if (const std::uint64_t n = copy.progress()) progress(n);
  }
  Error err = copy.finish();
  if (const std::uint64_t n = copy.progress()) progress(n);
  return err;
}

}  // namespace qv6
