#include "deploy/file_copy.h"

#include <memory>
#include <utility>

#include "base/unique_fd.h"
#include "deploy/copy_engine.h"
#include "deploy/part_copy.h"
#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

using Failure = FileCopyResult::Failure;

// Writes a trace line when the scope is left, on every way out.
struct TraceExit {
  const char* name;
  ~TraceExit() { logger::Trace("-{}", name); }
};

// Finishes a bar when the scope is left.
struct FinishBar {
  ProgressBar& bar;
  ~FinishBar() { bar.finish(); }
};

// The two ends of one copy.
struct Ends {
  std::unique_ptr<PayloadFile> source;
  UniqueFd destination;
};

// Opens the source and creates the destination; a failure of either is
// recorded in `result`.
Ends open(const PayloadTree& payload, std::string_view source, const std::string& destination,
          FileCopyResult& result) {
  auto file = payload.open(source);
  if (!file) {
    result.failure = Failure::OpenSource;
    result.error = file.error();
    return {};
  }
  // The size of an open payload file is known without a further call that
  // could fail.
  result.size = (*file)->info().size;
  const unsigned mode = (*file)->info().mode != 0 ? (*file)->info().mode : kDefaultFileMode;
  auto out = createDestination(destination, mode, &result.created);
  if (!out) {
    result.failure = Failure::CreateDestination;
    result.error = out.error();
    return {};
  }
  return {std::move(*file), std::move(*out)};
}

// Streams the whole content into the destination, chunk by chunk, advancing
// `bar` (when given) by each chunk's size, then closes it; a file split into
// parts is copied part by part on the threads of `budget`, the bar
// advancing as parts end. A failure is recorded in `result`.
void stream(Ends& ends, const std::string& destination, ThreadBudget& budget, ProgressBar* bar,
            FileCopyResult& result) {
  auto advance = [bar](std::uint64_t n) {
    if (bar != nullptr) bar->add(static_cast<std::int64_t>(n));
  };
  auto copyContent = [&]() -> Error {
    auto parts = ends.source->parts();
    if (!parts) return parts.error();
    if (!parts->empty()) return copyFileParts(*ends.source, *parts, ends.destination.get(), budget, advance);
    for (;;) {
      if (auto err = interruption()) return err;
      auto copied = ends.source->copyChunkTo(ends.destination.get(), kCopyChunk);
      if (!copied) return copied.error();
      if (*copied == 0) return {};
      advance(*copied);
    }
  };
  Error err = copyContent();
  if (!err) err = closeWrittenFile(ends.destination, destination);
  if (err) {
    result.failure = Failure::Copy;
    result.error = std::move(err);
  }
}

// The Error line of a failed copy; nothing for a success.
void logFailure(const FileCopyResult& result, std::string_view source, const std::string& destination) {
  switch (result.failure) {
    case Failure::None:
      break;
    case Failure::OpenSource:
      logger::Error("Error opening source file {}: {}", source, result.error.text());
      break;
    case Failure::CreateDestination:
      logger::Error("Error creating destination file {}: {}", destination, result.error.text());
      break;
    case Failure::Copy:
      logger::Error("Error copying file: {}", result.error.text());
      break;
  }
}

}  // namespace

FileCopyResult copyPayloadFile(const PayloadTree& payload, std::string_view source, const std::string& destination,
                               ThreadBudget& budget) {
  FileCopyResult result;
  Ends ends = open(payload, source, destination, result);
  if (!result.error) stream(ends, destination, budget, nullptr, result);
  return result;
}

Error reportFileCopy(const FileCopyResult& result, std::string_view source, const std::string& destination) {
  logger::Trace("+copyFileWithoutProgress");
  TraceExit done{"copyFileWithoutProgress"};
  logFailure(result, source, destination);
  return result.error;
}

Error reportFileCopyWithProgress(const FileCopyResult& result, std::string_view source,
                                 const std::string& destination, const BarOutput& bars) {
  logger::Trace("+copyFileWithProgress");
  TraceExit done{"copyFileWithProgress"};
  // The bar is made once the destination was open, as in a copy in turn.
  if (result.failure == Failure::OpenSource || result.failure == Failure::CreateDestination) {
    logFailure(result, source, destination);
    return result.error;
  }
  auto bar = ProgressBar::fileBar(source, static_cast<std::int64_t>(result.size), bars);
  FinishBar finish{bar};
  if (result.error) {
    bar.stop();
  } else {
    bar.add(static_cast<std::int64_t>(result.size));
  }
  logFailure(result, source, destination);
  return result.error;
}

Error copyFileWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                           const BarOutput& bars, ThreadBudget& budget) {
  logger::Trace("+copyFileWithProgress");
  TraceExit done{"copyFileWithProgress"};
  FileCopyResult result;
  Ends ends = open(payload, source, destination, result);
  if (result.error) {
    logFailure(result, source, destination);
    return result.error;
  }
  auto bar = ProgressBar::fileBar(source, static_cast<std::int64_t>(result.size), bars);
  FinishBar finish{bar};
  stream(ends, destination, budget, &bar, result);
  if (result.error) bar.stop();
  logFailure(result, source, destination);
  return result.error;
}

Error copyFileWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                           const BarOutput& bars, unsigned threads) {
  ThreadBudget budget(threads);
  return copyFileWithProgress(payload, source, destination, bars, budget);
}

Error copyFileWithoutProgress(const PayloadTree& payload, std::string_view source, const std::string& destination) {
  ThreadBudget callingThreadOnly(1);
  return reportFileCopy(copyPayloadFile(payload, source, destination, callingThreadOnly), source, destination);
}

}  // namespace qv6
