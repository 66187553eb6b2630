// The copy of one payload file to the host and its report: the log lines
// and, for a copy with progress, the file bar.
//
// The copy itself (copyPayloadFile) writes nothing but the destination, so
// that it can run on any thread, ahead of its turn; its result is reported
// in turn with exactly the lines and the bar of a copy made then. The copies
// in turn (copyFileWithProgress, copyFileWithoutProgress) are the same copy
// and the same report, with the bar drawn as the bytes arrive.
//
// Failures are logged at Error ("Error opening source file %s: %s", "Error
// creating destination file %s: %s", "Error copying file: %s") and returned
// unchanged; the file bar is made once the destination is open and finished
// on every way out after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/cpu_quota.h"
#include "base/error.h"
#include "console/progress_bar.h"
#include "deploy/thread_budget.h"

namespace qv6 {

// Bytes handed to PayloadFile::copyChunkTo at a time.
inline constexpr std::size_t kCopyChunk = 32 * 1024;

// What copying one payload file did.
struct FileCopyResult {
  enum class Failure { None, OpenSource, CreateDestination, Copy };
  Failure failure = Failure::None;
  Error error;
  bool created = false;     // the destination did not exist before this copy
  std::uint64_t size = 0;   // the source's size, once it is open
};

// Copies the payload file `source` to the host file `destination` and
// writes no log line; safe to call from several threads at once. A file
// split into parts is copied on the threads `budget` can spare.
FileCopyResult copyPayloadFile(const PayloadTree& payload, std::string_view source, const std::string& destination,
                               ThreadBudget& budget);

// The report of copyFileWithoutProgress for `result`: its trace and log
// lines. Returns the copy's error.
Error reportFileCopy(const FileCopyResult& result, std::string_view source, const std::string& destination);

// The report of copyFileWithProgress for a copy that has already run: the
// same trace and log lines, and a file bar, made once the destination was
// open, that shows the whole copy at once. Returns the copy's error.
Error reportFileCopyWithProgress(const FileCopyResult& result, std::string_view source,
                                 const std::string& destination, const BarOutput& bars = BarOutput::standard());

// Copies one payload file under a file bar that advances by the bytes
// copied. A file split into parts is decompressed on the threads of
// `budget`, or of a budget of `threads`, each part written at its offset.
Error copyFileWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                           const BarOutput& bars, ThreadBudget& budget);
Error copyFileWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                           const BarOutput& bars = BarOutput::standard(), unsigned threads = workerThreadLimit());

// Copies one payload file without a bar, on the calling thread.
Error copyFileWithoutProgress(const PayloadTree& payload, std::string_view source, const std::string& destination);

}  // namespace qv6
