// Captures the installer log in memory for the lifetime of the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace qv6::testing {

class LogCapture {
 public:
  // Installs a log admitting `level` and above; removes it again on
  // destruction.
  explicit LogCapture(logger::Level level = logger::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far as "<level> <message>" ("debug Enabling service x").
  [[nodiscard]] const std::vector<std::string>& lines() const { return *lines_; }
  // The lines of one level, messages only.
  [[nodiscard]] std::vector<std::string> at(logger::Level level) const;
  // Whether a line of `level` with exactly `message` was written.
  [[nodiscard]] bool has(logger::Level level, const std::string& message) const;
  // The lines that do not come from the command runner's Trace lines.
  [[nodiscard]] std::vector<std::string> withoutRunner() const;
  void clear() { lines_->clear(); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace qv6::testing
