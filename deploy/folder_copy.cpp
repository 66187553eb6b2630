#include "deploy/folder_copy.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "deploy/copy_engine.h"
#include "files/path.h"
#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// One step of the walk, in the order the serial walk takes them.
struct Step {
  enum class Kind { Enter, File, Leave };
  enum class State { Waiting, Queued, Running, Done, Skipped };

  Kind kind;
  std::string name;  // the entry's name in its folder; empty for the top folder
  std::string source;
  std::string destination;

  // Enter: the folder's listing, and what making the folder did.
  std::size_t entries = 0;
  Error listError;
  Error makeError;
  bool made = false;

  // File: shared with the workers under the walk's mutex.
  State state = State::Waiting;
  FileCopyResult result;
};

// Appends the steps of the folder `source` and everything below it. Listing
// has no side effects, so the whole walk is known before anything is copied;
// planning ends at a folder that cannot be listed, as the walk itself would.
bool plan(const PayloadTree& payload, std::string name, std::string source, std::string destination,
          std::vector<Step>& steps) {
  Step enter{.kind = Step::Kind::Enter, .name = name, .source = source, .destination = destination};
  auto entries = payload.list(source);
  if (!entries) {
    enter.listError = entries.error();
    steps.push_back(std::move(enter));
    return false;
  }
  enter.entries = entries->size();
  steps.push_back(std::move(enter));
  for (const PayloadEntryInfo& entry : *entries) {
    std::string childSource = joinPath(source, entry.name);
    std::string childDestination = joinPath(destination, entry.name);
    if (entry.isDir) {
      if (!plan(payload, entry.name, std::move(childSource), std::move(childDestination), steps)) return false;
    } else {
      steps.push_back(Step{.kind = Step::Kind::File,
                           .name = entry.name,
                           .source = std::move(childSource),
                           .destination = std::move(childDestination)});
    }
  }
  steps.push_back(Step{.kind = Step::Kind::Leave, .name = std::move(name)});
  return true;
}

class FolderWalk {
 public:
  FolderWalk(const PayloadTree& payload, ProgressBar& bar, std::vector<Step> steps, unsigned workers)
      : payload_(payload), bar_(bar), steps_(std::move(steps)) {
    if (workers > 1) startWorkers(workers);
    filesAheadLimit_ = threads_.size() * kFilesAheadPerWorker;
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk() { stopWorkers(); }

  Error run() {
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      dispatch(index);
      if (auto err = retire(index)) return err;
    }
    return {};
  }

 private:
  void startWorkers(unsigned count) {
    // The workers inherit a mask that blocks the signals that stop a run,
    // so the handlers run on the thread that owns the run.
    StopSignalsBlocked blocked;
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        logger::Debug("Copying with {} worker threads: {}", threads_.size(), e.what());
        break;
      }
    }
  }

  void stopWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // A worker thread: copies queued files until told to stop; after a
  // failure it drops the files queued behind it.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const std::size_t index = queue_.front();
      queue_.pop_front();
      Step& step = steps_[index];
      if (index > firstFailure_) {
        step.state = Step::State::Skipped;
        done_.notify_all();
        continue;
      }
      step.state = Step::State::Running;
      lock.unlock();
      FileCopyResult result = copyPayloadFile(payload_, step.source, step.destination);
      lock.lock();
      step.result = std::move(result);
      step.state = Step::State::Done;
      if (step.result.error && index < firstFailure_) firstFailure_ = index;
      done_.notify_all();
    }
  }

  void recordFailure(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < firstFailure_) firstFailure_ = index;
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return firstFailure_ != kNoFailure;
  }

  // Starts the steps from next_ on: always the step about to be retired,
  // and further ones while the lookahead allows. Stays behind the retired
  // step once anything has failed or a signal has come, and before a file
  // whose destination exists.
  void dispatch(std::size_t retiring) {
    while (next_ < steps_.size()) {
      const bool ahead = next_ > retiring;
      if (ahead && (filesAhead_ >= filesAheadLimit_ || failed() || interruption())) return;
      const std::size_t index = next_;
      Step& step = steps_[index];
      switch (step.kind) {
        case Step::Kind::Enter: {
          const bool existed = pathOccupied(step.destination);
          step.makeError = makeDirAll(step.destination, 0755);
          step.made = !existed && !step.makeError;
          ++next_;
          if (step.makeError || step.listError) {
            recordFailure(index);
            return;
          }
          break;
        }
        case Step::Kind::File:
          if (ahead && pathOccupied(step.destination)) return;
          ++next_;
          ++filesAhead_;
          if (threads_.empty()) {
            step.result = copyPayloadFile(payload_, step.source, step.destination);
            step.state = Step::State::Done;
          } else {
            {
              std::lock_guard lock(mutex_);
              step.state = Step::State::Queued;
              queue_.push_back(index);
            }
            work_.notify_one();
          }
          break;
        case Step::Kind::Leave:
          ++next_;
          break;
      }
    }
  }

  // Reports a dispatched step, in walk order, as the serial walk would.
  Error retire(std::size_t index) {
    Step& step = steps_[index];
    switch (step.kind) {
      case Step::Kind::Enter:
        if (step.makeError) {
          logger::Error("Error creating directory {}: {}", step.destination, step.makeError.text());
          return fail(index, step.makeError);
        }
        if (step.listError) {
          logger::Error("Error reading directory {}: {}", step.source, step.listError.text());
          return fail(index, step.listError);
        }
        bar_.changeMax(bar_.max() + static_cast<std::int64_t>(step.entries));
        folders_.push_back(step.name);
        return {};
      case Step::Kind::File: {
        {
          std::unique_lock lock(mutex_);
          done_.wait(lock, [&step] { return step.state == Step::State::Done || step.state == Step::State::Skipped; });
        }
        if (step.state == Step::State::Skipped) {
          step.result = copyPayloadFile(payload_, step.source, step.destination);
          step.state = Step::State::Done;
        }
        --filesAhead_;
        if (auto err = logFileCopy(step.result, step.source, step.destination)) {
          logger::Error("Error copying file {}: {}", step.name, err.text());
          return fail(index, err);
        }
        bar_.add(1);
        return {};
      }
      case Step::Kind::Leave:
        folders_.pop_back();
        if (!folders_.empty()) bar_.add(1);
        return {};
    }
    return {};
  }

  // The failure of step `index`: one line per enclosing folder below the
  // top (the failed folder's own first), then the speculative work undone.
  Error fail(std::size_t index, const Error& err) {
    recordFailure(index);
    if (steps_[index].kind == Step::Kind::Enter && index != 0) {
      logger::Error("Error copying directory {}: {}", steps_[index].name, err.text());
    }
    for (std::size_t i = folders_.size(); i-- > 1;) {
      logger::Error("Error copying directory {}: {}", folders_[i], err.text());
    }
    stopWorkers();
    undoAfter(index);
    return err;
  }

  // Removes what the steps after `index` made new, newest first.
  void undoAfter(std::size_t index) {
    for (std::size_t i = next_; i-- > index + 1;) {
      const Step& step = steps_[i];
      if (step.kind == Step::Kind::File && step.state == Step::State::Done && step.result.created) {
        if (::unlink(step.destination.c_str()) != 0) {
          logger::Debug("Could not remove {} copied ahead of a failure: {}", step.destination,
                        Error::fromErrno(errno, "unlink", step.destination).text());
        }
      } else if (step.kind == Step::Kind::Enter && step.made) {
        if (::rmdir(step.destination.c_str()) != 0) {
          logger::Debug("Could not remove {} made ahead of a failure: {}", step.destination,
                        Error::fromErrno(errno, "rmdir", step.destination).text());
        }
      }
    }
  }

  const PayloadTree& payload_;
  ProgressBar& bar_;
  std::vector<Step> steps_;
  std::vector<std::thread> threads_;
  std::size_t filesAheadLimit_ = 0;

  // Main thread only.
  std::size_t next_ = 0;              // the next step to dispatch
  std::size_t filesAhead_ = 0;        // files dispatched and not yet retired
  std::vector<std::string> folders_;  // the folders entered, outermost first

  std::mutex mutex_;
  std::condition_variable work_;  // a file was queued, or the workers must stop
  std::condition_variable done_;  // a file was finished or dropped
  std::deque<std::size_t> queue_;
  std::size_t firstFailure_ = kNoFailure;
  bool stopping_ = false;
};

}  // namespace

Error copyFolder(const PayloadTree& payload, ProgressBar& bar, std::string_view source,
                 const std::string& destination, unsigned workers) {
  std::vector<Step> steps;
  plan(payload, {}, std::string(source), destination, steps);
  FolderWalk walk(payload, bar, std::move(steps), workers);
  return walk.run();
}

}  // namespace qv6
