// The log set-up that both drivers run first, and the log-file writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "logger/logger.h"

namespace qv6 {

// The level number for a QV6SETUP_LOGLEVEL value: a base-10 integer with an
// optional sign, reduced to its low eight bits; 2 (Info) when the value is
// missing, empty, not a number or outside the 64-bit range.
std::uint8_t levelNumberFromText(const char* value);

// The log path for a TMPDIR value: "<folder>/qv6-setup.log", cleaned
// lexically; the folder is "/tmp" when the value is missing or empty.
std::string logLinkPath(const char* tmpdir);

// Lexical clean-up of a path: duplicate and trailing separators, "." and
// ".." elements resolved as text.
std::string cleanPath(std::string_view path);

// The dated file name for a UTC time: "qv6-setup.2025-09-17T10-16-38.log".
std::string datedLogName(std::chrono::system_clock::time_point when);

// Writes log lines to the dated file in `folder`, opened on the first line.
//
// The folder is usually world-writable, and the program runs as root, so the
// file is opened without following a symbolic link and without blocking, and
// only a regular file is written to; the link and the old logs are handled
// relative to the folder and never followed.
class LogFileSink final : public logger::Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit LogFileSink(std::string folder, Clock clock = std::chrono::system_clock::now);

  void write(logger::Level level, std::string_view message) override;

 private:
  bool open();
  void adoptOwner();
  void removeOldLogs(const std::string& ownName);

  std::string folder_;
  Clock clock_;
  UniqueFd dir_;
  UniqueFd file_;
};

// Writes log lines to standard output in the console form.
class LogConsoleSink final : public logger::Sink {
 public:
  void write(logger::Level level, std::string_view message) override;
};

// Creates the installer log from the settings store and the environment and
// logs its two opening lines.
void initInstallerLog();

}  // namespace qv6
