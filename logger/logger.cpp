/*
 * Keeps the process-wide log and formats its lines. Messages enter through emit or journalEvent,
 * are checked against the level, get the current step, and go to each sink in the order added. One
 * mutex guards the level, sinks, step and run ID and is held while the sinks write. The formatting
 * functions share no state, so sinks can call them under that lock.
 */
#include "logger/logger.h"

#include <ctime>
#include <mutex>

namespace qv6::logger {
namespace {

struct InstalledLog {
  std::mutex mutex;  // serialises lines; each sink writes each with one call
  Level level = Level::Info;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::string step;
  std::string runId;
};

// Under the log's mutex.
void recordLocked(InstalledLog& log, Entry entry) {
  // Levels are ordered by severity: at Warn, Info is dropped while Warn and Error pass. Before
  // install() there is no sink and the entry is lost.
  if (log.sinks.empty() || entry.level < log.level) return;
  entry.step = log.step;
  // The mutex is held and not recursive, so a sink that logs from record() would block on itself.
  for (const auto& sink : log.sinks) sink->record(entry);
}

InstalledLog& installed() {
  // Built on first use, so code that runs during static initialisation can log too.
  static InstalledLog log;
  return log;
}

}  // namespace

LevelChoice levelFromNumber(std::uint8_t number) {
  switch (number) {
    case 0: return {Level::Trace, "TRACE"};
    case 1: return {Level::Debug, "DEBUG"};
    case 2: return {Level::Info, "INFO"};
    case 3: return {Level::Warn, "WARN"};
    case 4: return {Level::Error, "ERROR"};
    // A number such as 255 logs at Info, but the printed name shows that the setting was not
    // recognised.
    default: return {Level::Info, "UNKNOWN"};
  }
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

void install(Level level, std::unique_ptr<Sink> sink) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  log.level = level;
  // Drops all earlier sinks, including any journal sink, which has to be added again.
  log.sinks.clear();
  log.step.clear();
  if (sink != nullptr) log.sinks.push_back(std::move(sink));
}

void addSink(std::unique_ptr<Sink> sink) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  // Ignored while no sink is installed, so this cannot turn on logging by itself.
  if (sink != nullptr && !log.sinks.empty()) log.sinks.push_back(std::move(sink));
}

void setStep(std::string step) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  log.step = std::move(step);
}

void setRunId(std::string id) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  log.runId = std::move(id);
}

std::string runId() {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  // A copy, so the caller can keep it after the lock is released.
  return log.runId;
}

// A null sink leaves the list empty, and later messages are dropped.
void uninstall() { install(Level::Info, nullptr); }

// Forwarded under the mutex, so a sink's tidying does not overlap with a line being written.
void runLockHeld() {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  for (const auto& sink : log.sinks) sink->runLockHeld();
}

// The same test as recordLocked, for asking beforehand. The answer can be outdated by the time of
// the emit, which checks again.
bool admits(Level level) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  return !log.sinks.empty() && level >= log.level;
}

void emit(Level level, std::string_view message) { emit(level, MessageId::None, message); }

void emit(Level level, MessageId id, std::string_view message) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  recordLocked(log, {.level = level, .message = message, .id = id});
}

void journalEvent(Level level, MessageId id, std::string_view message) {
  auto& log = installed();
  std::lock_guard lock(log.mutex);
  // The entry still goes to all sinks; the flag leaves it to each of them to act on it.
  recordLocked(log, {.level = level, .message = message, .id = id, .journalOnly = true});
}

std::string list(const std::vector<std::string>& items) {
  // Items "a" and "b" give "[a b]", an empty list gives "[]".
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string lineTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign for times before 1970: -250 becomes 750.
  if (millis < 0) millis += 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// does not start with one: overlong forms, surrogates (U+D800..U+DFFF),
// code points above U+10FFFF, truncated sequences and stray continuation
// bytes are not valid.
std::size_t validSequenceLength(std::string_view text) {
  // Plain char may be signed, which would make the range checks on high bytes fail. `text` must
  // not be empty, as byte 0 is read at once.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (text.size() < length) return 0;
  // Only the second byte has narrowed bounds. E0 80 80 fails here, since 0x80 is below 0xa0.
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string jsonEscape(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  // No step in the loop header: each branch advances by what it consumed, one byte or a whole
  // sequence.
  for (std::size_t i = 0; i < message.size();) {
    const char c = message[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Multi-byte UTF-8 is copied; every byte that does not belong to a
      // valid sequence becomes U+FFFD, so the line stays valid JSON.
      const std::size_t length = validSequenceLength(message.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        // Skips just the one bad byte, so the byte after it is examined afresh: E2 41 gives the
        // replacement and then "A".
        ++i;
      } else {
        out += message.substr(i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '\'': out += "\\u0027"; break;
      case '\b': out += "\\u0008"; break;
      case '\f': out += "\\u000c"; break;
      default:
        // Other control characters would make the line invalid JSON.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string fileLine(std::string_view time, Level level, std::string_view message) {
  // An empty message leaves the "message" key out altogether.
  if (message.empty()) return fmt::format(R"({{"time":"{}","level":"{}"}})"
                                          "\n",
                                          time, levelName(level));
  // Doubled braces are fmt's form of a literal one. Only the message is escaped, so `time` must
  // hold no quote or backslash.
  return fmt::format(R"({{"time":"{}","level":"{}","message":"{}"}})"
                     "\n",
                     time, levelName(level), jsonEscape(message));
}

std::string consoleLine(std::string_view time, Level level, std::string_view message, bool colours) {
  std::string_view abbreviation;
  std::string_view colour;
  // Warn and Error share a colour, so only the abbreviation tells them apart.
  switch (level) {
    case Level::Trace: abbreviation = "TRC", colour = "\x1b[35m"; break;
    case Level::Debug: abbreviation = "DBG", colour = "\x1b[33m"; break;
    case Level::Info: abbreviation = "INF", colour = "\x1b[32m"; break;
    case Level::Warn: abbreviation = "WRN", colour = "\x1b[31m"; break;
    case Level::Error: abbreviation = "ERR", colour = "\x1b[31m"; break;
  }
  // The same text as the coloured form, without any escape sequence of its own.
  if (!colours) return fmt::format("{} {} > {}\n", time, abbreviation, message);
  return fmt::format("\x1b[90m{}\x1b[0m {}{}\x1b[0m \x1b[36m>\x1b[0m\x1b[0m {}\n", time, colour, abbreviation,
                     message);
}

}  // namespace qv6::logger
