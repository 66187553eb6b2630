/*
 * Turns each file into an executor job that writes its outcome to the result slot of the same
 * index; a file's turn then either reports that slot or makes the copy on the spot.
 */
#include "deploy/copy_ahead.h"

#include <utility>

namespace qv6 {
namespace {

// The jobs hold references to elements of `files` and `results`, so neither vector may be resized
// while a job can still run.
std::vector<OrderedExecutor::Job> jobsOf(const std::vector<CopyAhead::File>& files,
                                         std::vector<FileCopyResult>& results, const PayloadTree& payload,
                                         ThreadBudget& budget) {
  std::vector<OrderedExecutor::Job> jobs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    jobs.push_back({.kind = OrderedExecutor::Kind::File,
                    .target = files[i].destination,
                    .run = [&file = files[i], &result = results[i], &payload, &budget] {
                      result = copyPayloadFile(payload, file.source, file.destination, budget);
                      // A copy that fails while writing a new file gives both failed and made, as
                      // `created` is set before any content is written.
                      return OrderedExecutor::Outcome{.failed = static_cast<bool>(result.error),
                                                      .made = result.created};
                    }});
  }
  return jobs;
}

}  // namespace

// executor_ is the last member, so the vectors its jobs refer to are built before it and destroyed
// after it.
CopyAhead::CopyAhead(const PayloadTree& payload, ThreadBudget& budget, std::vector<File> files)
    : payload_(payload),
      budget_(budget),
      files_(std::move(files)),
      results_(files_.size()),
      executor_(budget, jobsOf(files_, results_, payload, budget), {.lanes = 1}) {}

Error CopyAhead::copyWithProgress(std::size_t index, const BarOutput& bars) {
  const File& file = files_[index];
  if (executor_.take(index)) return reportFileCopyWithProgress(results_[index], file.source, file.destination, bars);
  return copyFileWithProgress(payload_, file.source, file.destination, bars, budget_);
}

}  // namespace qv6
