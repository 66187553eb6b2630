// Captures the installer log of a test in memory, every level admitted.
#pragma once

#include <string>
#include <vector>

namespace qv6::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far as "<level> <message>" ("debug Enabling service x").
  [[nodiscard]] const std::vector<std::string>& lines() const { return *lines_; }
  // The lines that do not come from the command runner's Trace lines.
  [[nodiscard]] std::vector<std::string> withoutRunner() const;
  void clear() { lines_->clear(); }

 private:
  std::vector<std::string>* lines_;
};

}  // namespace qv6::testing
