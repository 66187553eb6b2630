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

// The dated file name for a UTC time: "qv6-setup.2025-09-17T10-16-38.log".
std::string datedLogName(std::chrono::system_clock::time_point when);

// The dated name with a suffix before ".log" ("qv6-setup.<time>.1.log");
// suffix 0 is the dated name itself.
std::string suffixedLogName(const std::string& dated, unsigned suffix);

// Writes log lines to a dated file in `folder`, created on the first line.
//
// The folder is usually world-writable, and the program runs as root, so the
// file is always one this run creates (O_EXCL, never following a link,
// without blocking): when the dated name is taken, by anything, the next
// free suffixed name is used instead, so no line goes into a file that
// another user or another run made. When the folder cannot be used (missing,
// not a folder, read-only, no free name) `warn` gets one line naming the
// folder and the reason, once; the lines are lost and the next one tries
// again.
//
// The link and the clean-up of other logs wait until the run holds the run
// lock (runLockHeld), so a run refused by the lock leaves the running run's
// log and link alone. They are handled relative to the folder and never
// followed.
class LogFileSink final : public logger::Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Warning = std::function<void(std::string_view)>;
  explicit LogFileSink(std::string folder, Clock clock = std::chrono::system_clock::now, Warning warn = {});

  void write(logger::Level level, std::string_view message) override;
  void runLockHeld() override;

 private:
  bool open();
  void tidy();
  void warnOnce(std::string_view reason);
  void adoptOwner(bool link);
  void removeOldLogs(const std::string& ownName);

  std::string folder_;
  Clock clock_;
  Warning warn_;
  UniqueFd dir_;
  UniqueFd file_;
  std::string name_;
  bool lockHeld_ = false;
  bool tidied_ = false;
  bool warned_ = false;
};

// Writes log lines to standard output in the console form, with or without
// its colour sequences.
class LogConsoleSink final : public logger::Sink {
 public:
  explicit LogConsoleSink(bool colours = true) : colours_(colours) {}
  void write(logger::Level level, std::string_view message) override;

 private:
  bool colours_;
};

// Creates the installer log from the settings store and the environment and
// logs its two opening lines. Where the system journal listens, every line
// also goes there (logger/journal_sink.h) with `command` ("install") and a
// fresh run ID; where it does not, a Debug line says so. `consoleColours`
// off drops the colour sequences of the console form
// (QV6SETUP_LOGTOSTDOUT=1), for output that must hold no escape code.
void initInstallerLog(std::string_view command, bool consoleColours = true);

}  // namespace qv6
