// Payload files copied ahead of their turn, one after the other on one
// thread of the budget, each reported in its turn with the log lines and
// the file bar of a copy made then.
//
// A sequence of copies with progress bars (the deployment) draws one bar at
// a time, but a large file need not wait for the copies before it. The
// files are the jobs of an OrderedExecutor (deploy/ordered_executor.h) with
// one lane: only a file whose destination does not exist is copied ahead,
// the first failure ends the copies ahead (what follows is copied in its
// turn, where it fails or not on its own), and a file copied ahead whose
// turn never comes, because the sequence stopped before it, is removed
// again when the CopyAhead ends.
#pragma once

#include <string>
#include <vector>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "console/progress_bar.h"
#include "deploy/file_copy.h"
#include "deploy/ordered_executor.h"
#include "deploy/thread_budget.h"

namespace qv6 {

class CopyAhead {
 public:
  struct File {
    std::string source;       // payload path
    std::string destination;  // host path
  };

  // Starts copying `files` in order on a thread of `budget`, if it has one
  // to spare; every file is otherwise copied in its turn.
  CopyAhead(const PayloadTree& payload, ThreadBudget& budget, std::vector<File> files);

  // The turn of files[index], the one after the last copied: copyFileWith-
  // Progress of that file, or, when it was copied ahead, the report of that
  // copy, with the same log lines and bar.
  Error copyWithProgress(std::size_t index, const BarOutput& bars);

 private:
  const PayloadTree& payload_;
  ThreadBudget& budget_;
  std::vector<File> files_;
  std::vector<FileCopyResult> results_;
  OrderedExecutor executor_;
};

}  // namespace qv6
