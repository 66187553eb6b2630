#include "deploy/folder_copy.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "deploy/copy_engine.h"
#include "deploy/file_copy.h"
#include "deploy/ordered_executor.h"
#include "files/path.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// One step of the walk, in the order the serial walk takes them.
struct Step {
  enum class Kind { Enter, File, Leave };

  Kind kind;
  std::string name;  // the entry's name in its folder; empty for the top folder
  std::string source;
  std::string destination;

  // Enter: the folder's listing, and what making the folder did.
  std::size_t entries = 0;
  Error listError;
  Error makeError;

  // File: the copy, wherever it ran.
  FileCopyResult result;

  std::size_t job = 0;  // Enter and File: the step's job in the executor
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

// The executor's jobs for the steps: making each folder, copying each file.
std::vector<OrderedExecutor::Job> jobsOf(std::vector<Step>& steps, const PayloadTree& payload,
                                         ThreadBudget& budget) {
  using Job = OrderedExecutor::Job;
  using Outcome = OrderedExecutor::Outcome;
  std::vector<Job> jobs;
  for (Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::Enter:
        step.job = jobs.size();
        jobs.push_back(Job{.kind = OrderedExecutor::Kind::Folder, .target = step.destination, .run = [&step] {
                             const bool existed = pathOccupied(step.destination);
                             step.makeError = makeDirAll(step.destination, 0755);
                             return Outcome{.failed = step.makeError || step.listError,
                                            .made = !existed && !step.makeError};
                           }});
        break;
      case Step::Kind::File:
        step.job = jobs.size();
        jobs.push_back(Job{.kind = OrderedExecutor::Kind::File,
                           .target = step.destination,
                           .run = [&step, &payload, &budget] {
                             step.result = copyPayloadFile(payload, step.source, step.destination, budget);
                             return Outcome{.failed = static_cast<bool>(step.result.error),
                                            .made = step.result.created};
                           }});
        break;
      case Step::Kind::Leave:
        break;
    }
  }
  return jobs;
}

class FolderWalk {
 public:
  FolderWalk(const PayloadTree& payload, ProgressBar& bar, std::vector<Step>& steps, ThreadBudget& budget)
      : payload_(payload),
        bar_(bar),
        budget_(budget),
        steps_(steps),
        executor_(budget, jobsOf(steps, payload, budget),
                  {.lanes = budget.size(), .aheadPerLane = kFilesAheadPerWorker}) {}

  Error run() {
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      if (auto err = retire(index)) return err;
    }
    return {};
  }

 private:
  // Reports step `index` in its turn, as the serial walk would.
  Error retire(std::size_t index) {
    Step& step = steps_[index];
    switch (step.kind) {
      case Step::Kind::Enter:
        executor_.take(step.job);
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
      case Step::Kind::File:
        if (!executor_.take(step.job)) {
          step.result = copyPayloadFile(payload_, step.source, step.destination, budget_);
        }
        if (auto err = reportFileCopy(step.result, step.source, step.destination)) {
          logger::Error("Error copying file {}: {}", step.name, err.text());
          return fail(index, err);
        }
        bar_.add(1);
        return {};
      case Step::Kind::Leave:
        folders_.pop_back();
        if (!folders_.empty()) bar_.add(1);
        return {};
    }
    return {};
  }

  // The failure of step `index`: one line per enclosing folder below the
  // top (the failed folder's own first); then what ran ahead is undone.
  Error fail(std::size_t index, const Error& err) {
    if (steps_[index].kind == Step::Kind::Enter && index != 0) {
      logger::Error("Error copying directory {}: {}", steps_[index].name, err.text());
    }
    for (std::size_t i = folders_.size(); i-- > 1;) {
      logger::Error("Error copying directory {}: {}", folders_[i], err.text());
    }
    executor_.stop();
    return err;
  }

  const PayloadTree& payload_;
  ProgressBar& bar_;
  ThreadBudget& budget_;
  std::vector<Step>& steps_;
  OrderedExecutor executor_;
  std::vector<std::string> folders_;  // the folders entered, outermost first
};

// Runs a function when the scope is left, on every way out.
struct TraceExit {
  ~TraceExit() { logger::Trace("-copyDirWithProgress"); }
};

// Finishes a bar when the scope is left.
struct FinishBar {
  ProgressBar& bar;
  ~FinishBar() { bar.finish(); }
};

}  // namespace

Error copyDirUsingProgressBar(const PayloadTree& payload, ProgressBar& bar, std::string_view source,
                              const std::string& destination, ThreadBudget& budget) {
  std::vector<Step> steps;
  plan(payload, {}, std::string(source), destination, steps);
  return FolderWalk(payload, bar, steps, budget).run();
}

Error copyDirWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                          const BarOutput& bars, ThreadBudget& budget) {
  logger::Trace("+copyDirWithProgress");
  TraceExit done;
  auto bar = ProgressBar::directoryBar(source, bars);
  FinishBar finish{bar};
  Error err = copyDirUsingProgressBar(payload, bar, source, destination, budget);
  if (err) bar.stop();
  return err;
}

Error copyDirWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                          const BarOutput& bars, unsigned threads) {
  ThreadBudget budget(threads);
  return copyDirWithProgress(payload, source, destination, bars, budget);
}

}  // namespace qv6
