// Payload files copied on a background thread ahead of their turn.
//
// A sequence of copies with progress bars (the deployment) draws one bar at
// a time, but a large file need not wait for the copies before it: a
// CopyAhead copies the files it is given, in order, while the sequence works
// on earlier steps, and the sequence takes each result when the file's turn
// comes and reports it as if it had copied the file then.
//
// Only a file whose destination does not exist is copied ahead; anything
// already at a destination is left for its turn. The first failure ends the
// copies ahead (what follows is left for its turn, where it fails or not on
// its own). A file copied ahead that is never taken, because the sequence
// stopped before its turn, is removed again when the CopyAhead ends, so the
// host holds what copying in turn would have left.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/payload_tree.h"
#include "deploy/copy_engine.h"

namespace qv6 {

class CopyAhead {
 public:
  struct File {
    std::string source;       // payload path
    std::string destination;  // host path
  };

  // Starts copying those of `files` whose destinations do not exist, in
  // order, on one background thread; none is started when there is no such
  // file or the thread cannot be started (every file is then left for its
  // turn). Stop signals are blocked in that thread.
  // A file split into parts is copied on up to `threads` threads.
  CopyAhead(const PayloadTree& payload, std::vector<File> files, unsigned threads = 1);
  // Waits for the copy in progress, then removes the files copied ahead and
  // not taken.
  ~CopyAhead();
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;

  // Waits until the copy of `destination` ahead has ended and hands over
  // its result; the file is the caller's from then on. nullopt when it is
  // not copied ahead (not one of the files, its destination existed, an
  // earlier copy ahead failed, or it was already taken).
  std::optional<FileCopyResult> take(const std::string& destination);

  // Whether a background thread copies ahead (one thread of the run's
  // budget is then taken).
  [[nodiscard]] bool active() const { return thread_.joinable(); }

 private:
  enum class State { Waiting, Copied, LeftForItsTurn, Taken };
  struct Entry {
    File file;
    State state = State::Waiting;
    FileCopyResult result;
  };

  void run();

  const PayloadTree& payload_;
  unsigned threads_;
  std::vector<Entry> entries_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv6
