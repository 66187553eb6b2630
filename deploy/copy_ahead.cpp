#include "deploy/copy_ahead.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {

CopyAhead::CopyAhead(const PayloadTree& payload, std::vector<File> files, unsigned threads)
    : payload_(payload), threads_(threads) {
  entries_.reserve(files.size());
  bool any = false;
  for (File& file : files) {
    entries_.push_back(Entry{std::move(file)});
    if (pathOccupied(entries_.back().file.destination)) {
      entries_.back().state = State::LeftForItsTurn;
    } else {
      any = true;
    }
  }
  if (!any) return;
  StopSignalsBlocked blocked;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    logger::Debug("Copying in turn only: {}", e.what());
    for (Entry& entry : entries_) entry.state = State::LeftForItsTurn;
  }
}

CopyAhead::~CopyAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  for (const Entry& entry : entries_) {
    if (entry.state != State::Copied || !entry.result.created) continue;
    if (::unlink(entry.file.destination.c_str()) != 0) {
      logger::Debug("Could not remove {} copied ahead: {}", entry.file.destination,
                    Error::fromErrno(errno, "unlink", entry.file.destination).text());
    }
  }
}

void CopyAhead::run() {
  bool failed = false;
  for (Entry& entry : entries_) {
    {
      std::lock_guard lock(mutex_);
      if (entry.state != State::Waiting) continue;
      if (stopping_ || failed) {
        entry.state = State::LeftForItsTurn;
        changed_.notify_all();
        continue;
      }
    }
    FileCopyResult result = copyPayloadFile(payload_, entry.file.source, entry.file.destination, threads_);
    failed = static_cast<bool>(result.error);
    std::lock_guard lock(mutex_);
    entry.result = std::move(result);
    entry.state = State::Copied;
    changed_.notify_all();
  }
}

std::optional<FileCopyResult> CopyAhead::take(const std::string& destination) {
  std::unique_lock lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.file.destination != destination) continue;
    changed_.wait(lock, [&entry] { return entry.state != State::Waiting; });
    if (entry.state != State::Copied) return std::nullopt;
    entry.state = State::Taken;
    return std::move(entry.result);
  }
  return std::nullopt;
}

}  // namespace qv6
