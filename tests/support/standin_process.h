// Runs a program for a test: arguments without a shell, standard input from
// /dev/null, standard output and error captured in memory files (read at any
// time, so a long-running program can be watched), extra environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/unique_fd.h"

namespace qv6::testing {

struct ProgramRun {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::string cwd;                                       // empty: the test's own
};

class Program {
 public:
  // Starts `exe` with `args`; throws std::runtime_error when it cannot.
  Program(const std::string& exe, const std::vector<std::string>& args, const ProgramOptions& options = {});
  ~Program();  // kills and reaps a program still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

  // Waits until standard error contains `text`; false after `limit`.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

  void signal(int sig);

  // Waits for the end; nothing when it is still running after `limit`.
  std::optional<ProgramRun> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
};

// Runs `exe` to its end (at most 30 seconds, then it is killed and the run
// counts as ended by that signal).
ProgramRun runProgram(const std::string& exe, const std::vector<std::string>& args,
                      const ProgramOptions& options = {});

// Polls `condition` every 10 ms until it holds; false after `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qv6::testing

#include <thread>

template <class Condition>
bool qv6::testing::eventually(Condition condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
