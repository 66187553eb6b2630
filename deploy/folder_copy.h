// Copying a payload folder onto the host with several files in flight.
//
// The walk is planned first, as the serial depth-first walk meets it:
// entering a folder, each file, leaving a folder. Its folders and files are
// the jobs of an OrderedExecutor (deploy/ordered_executor.h), which makes
// the folders and copies files ahead on the threads of the budget; the
// calling thread takes the steps strictly in walk order, and every log line
// and every change of the bar happens there, with the same text and in the
// same order as in a serial walk. The first failure in walk order is the
// one reported, with one line per enclosing folder; the executor then
// removes what was made ahead of it, so the host holds what the serial walk
// would have left.
#pragma once

#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/cpu_quota.h"
#include "base/error.h"
#include "console/progress_bar.h"
#include "deploy/thread_budget.h"

namespace qv6 {

// Files copied ahead of the oldest step not yet reported, per thread.
inline constexpr unsigned kFilesAheadPerWorker = 4;

// Copies the payload folder `source` with everything below it to the host
// folder `destination` under one directory bar, which is finished on every
// way out. Returns the first failure; what was copied before it stays. The
// files are copied on the threads of `budget`, or of a budget of `threads`.
Error copyDirWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                          const BarOutput& bars, ThreadBudget& budget);
Error copyDirWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                          const BarOutput& bars = BarOutput::standard(), unsigned threads = workerThreadLimit());

// The walk of copyDirWithProgress: makes `destination` (with missing
// parents), raises the bar's maximum by the number of entries of each folder
// as it is entered, copies depth first in name order and advances the bar by
// one per entry done.
Error copyDirUsingProgressBar(const PayloadTree& payload, ProgressBar& bar, std::string_view source,
                              const std::string& destination, ThreadBudget& budget);

}  // namespace qv6
