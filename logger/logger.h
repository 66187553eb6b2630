// The installer log: five levels, five log functions, and the line formats.
//
// One log exists per process, installed by the log set-up of the drivers.
// Before that, and for every line below the log's level, the log functions
// do nothing and do not even format their arguments.
//
// Messages are formatted with {fmt}. The program's texts use these
// conventions: a text, number or error message prints as itself, a list of
// texts prints as `list(v)` ("[a b]"), a boolean prints as true/false.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv6::logger {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The level and its printed name for a level number: 0..4 are the five
// levels, every other number is Info printed as "UNKNOWN".
struct LevelChoice {
  Level level;
  std::string_view printedName;
  bool operator==(const LevelChoice&) const = default;
};
LevelChoice levelFromNumber(std::uint8_t number);

// "trace", "debug", "info", "warn", "error".
std::string_view levelName(Level level);

// The events of a run that the system journal marks with a MESSAGE_ID of
// their own (logger/journal_sink.h lists the IDs).
enum class MessageId : std::uint8_t { None, RunStart, RunSuccess, RunFailure, Rollback, Recovery };

// One admitted entry as a sink receives it. `step` is the step of the run
// in progress (empty between steps). A journal-only entry marks an event
// that has no line in the log file, which keeps its own lines.
struct Entry {
  Level level;
  std::string_view message;
  MessageId id = MessageId::None;
  std::string_view step;
  bool journalOnly = false;
};

// Where admitted lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one line; failures lose the line and are not reported.
  virtual void write(Level level, std::string_view message) = 0;
  // Takes one entry: by default its line, unless it is for the journal only.
  virtual void record(const Entry& entry) {
    if (!entry.journalOnly) write(entry.level, entry.message);
  }
  // The run now holds the run lock: work that may touch other runs' files
  // (the log link, old logs) can be done.
  virtual void runLockHeld() {}
};

// Tells the installed log that the run holds the run lock.
void runLockHeld();

// Makes `sink` the process's installer log, admitting `level` and above.
void install(Level level, std::unique_ptr<Sink> sink);

// Adds a further sink (the system journal) to the installed log: it gets
// every entry the log admits, after the sinks before it.
void addSink(std::unique_ptr<Sink> sink);

// The step of the run now in progress, passed with every entry; empty when
// none runs.
void setStep(std::string step);

// The ID of this run, 32 hex digits, made by the log set-up: the system
// journal's QV6_RUN_ID and the run history's run_id. Empty before the set-up
// and when the system's random source gave none.
void setRunId(std::string id);
std::string runId();

// Hands an entry marked with an event's ID to the installed log.
void emit(Level level, MessageId id, std::string_view message);

// An event for the system journal alone, at `level`: the log file does not
// get it.
void journalEvent(Level level, MessageId id, std::string_view message);

// Removes the installed log (for tests); the log functions then do nothing.
void uninstall();

// Whether the installed log admits lines of `level`.
bool admits(Level level);

// Hands an already formatted line to the installed log.
void emit(Level level, std::string_view message);

template <class... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  if (admits(Level::Trace)) emit(Level::Trace, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  if (admits(Level::Debug)) emit(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  if (admits(Level::Info)) emit(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
// A line that marks one of the run's events.
template <class... Args>
void Info(MessageId id, fmt::format_string<Args...> format, Args&&... args) {
  if (admits(Level::Info)) emit(Level::Info, id, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  if (admits(Level::Warn)) emit(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  if (admits(Level::Error)) emit(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

// A list of texts as the log shows it: the elements separated by single
// blanks inside square brackets ("[a b]", "[]").
std::string list(const std::vector<std::string>& items);

// The time stamp of a line: local time, "2025-09-17T12:16:38.123".
std::string lineTime(std::chrono::system_clock::time_point when);

// A message as a JSON string body (without the quotes). Valid UTF-8 is
// copied; each byte that is not part of a valid UTF-8 sequence (overlong
// forms, surrogates, truncated sequences, stray continuation bytes, bytes
// C0, C1, F5..FF) is written \ufffd, so every line is valid JSON.
std::string jsonEscape(std::string_view message);

// One line of the log file, ending in a line feed:
// {"time":"…","level":"info","message":"…"}; an empty message leaves the
// "message" key out.
std::string fileLine(std::string_view time, Level level, std::string_view message);

// One line of the console form, with its fixed colour sequences, or, when
// `colours` is off, the same text without them.
std::string consoleLine(std::string_view time, Level level, std::string_view message, bool colours = true);

}  // namespace qv6::logger
