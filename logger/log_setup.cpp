/*
 * Builds the run's log from the environment and settings, and implements the file and console
 * sinks. initInstallerLog picks one of the two, installs it, and adds the journal sink where a
 * journal socket exists. The log file is opened by the first line written, while replacing the
 * link and deleting old logs wait for both an open file and the run lock, whichever comes last.
 * After opening, the file sink works relative to one folder descriptor, so a later rename of the
 * folder does not redirect it.
 */
#include "logger/log_setup.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/settings.h"
#include "base/stdout.h"
#include "files/path.h"
#include "logger/journal_sink.h"

namespace qv6 {
namespace {

// Passed on as a C string through data(), which needs the view to cover a whole literal.
constexpr std::string_view kLinkName = "qv6-setup.log";
constexpr std::string_view kErrorLogName = "qv6-setup.error.log";

// A non-zero decimal user or group ID, as sudo sets it.
std::optional<unsigned> parseId(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  // The whole text must be digits: "1000" is taken, "1000x" and "0" are not.
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

// Decides what removeOldLogs may delete. The link and the error log share the prefix and suffix,
// so they are excluded by name.
bool isOldLogName(std::string_view name) {
  if (!name.starts_with("qv6-setup.") || name == kLinkName || name == kErrorLogName) return false;
  return name.ends_with(".log") || name.ends_with(".log.gz");
}

}  // namespace

std::uint8_t levelNumberFromText(const char* value) {
  constexpr std::uint8_t kDefault = 2;
  if (value == nullptr) return kDefault;
  std::string_view text(value);
  // from_chars accepts a minus but no plus, so the plus is removed here. Without the second check
  // "+-3" would pass as -3.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return kDefault;
  }
  if (text.empty()) return kDefault;
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return kDefault;
  // "258" becomes 2, and "-1" becomes 255, which levelFromNumber treats as unknown.
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(number) & 0xffU);
}

std::string logLinkPath(const char* tmpdir) {
  std::string folder = (tmpdir == nullptr || *tmpdir == '\0') ? "/tmp" : tmpdir;
  return joinPath(folder, kLinkName);
}

std::string datedLogName(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm counts years from 1900 and months from 0.
  return fmt::format("qv6-setup.{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.log", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string suffixedLogName(const std::string& dated, unsigned suffix) {
  // The cut of four characters expects a name ending in ".log". The new name ends in it too, so
  // isOldLogName still recognises it.
  if (suffix == 0) return dated;
  // "qv6-setup.<time>.log" -> "qv6-setup.<time>.<suffix>.log"
  return fmt::format("{}.{}.log", std::string_view(dated).substr(0, dated.size() - 4), suffix);
}

LogFileSink::LogFileSink(std::string folder, Clock clock, Warning warn)
    : folder_(std::move(folder)), clock_(std::move(clock)), warn_(std::move(warn)) {}

void LogFileSink::write(logger::Level level, std::string_view message) {
  if (!file_ && !open()) return;  // the line is lost; the next one tries again
  std::string line = logger::fileLine(logger::lineTime(clock_()), level, message);
  (void)::write(file_.get(), line.data(), line.size());  // one call per line; a failure loses the line
}

void LogFileSink::runLockHeld() {
  // Remembered because the lock may be taken before the first line; open() then does the tidying
  // itself.
  lockHeld_ = true;
  if (file_) tidy();
}

void LogFileSink::warnOnce(std::string_view reason) {
  if (warned_) return;
  // Set even when no warning callback was given. The flag covers all reasons together, so a
  // second, different failure stays silent.
  warned_ = true;
  if (warn_) warn_(fmt::format("Warning: the installer log cannot be written in {}: {}", folder_, reason));
}

bool LogFileSink::open() {
  const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    warnOnce(Error::fromErrno(errno).text());
    return false;
  }
  UniqueFd dir(dirFd);
  // The file is always one this run creates: O_EXCL neither opens an existing
  // file nor follows a link, so whatever another user put at the name (a
  // file of theirs, a link, a FIFO) gets no line. The name is then taken
  // with a suffix.
  const std::string dated = datedLogName(clock_());
  // Suffixes 0 to 99: the dated name itself and 99 more.
  constexpr unsigned kNames = 100;
  for (unsigned suffix = 0; suffix < kNames; ++suffix) {
    const std::string name = suffixedLogName(dated, suffix);
    const int fd = ::openat(dir.get(), name.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // Only a taken name leads to the next suffix; other errors would repeat for every name, so
    // they end the attempt.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      warnOnce(Error::fromErrno(errno).text());
      return false;
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The members are set only once the file has passed its checks. A failed attempt leaves file_
    // empty, and that makes the next write try again.
    dir_ = std::move(dir);
    file_ = std::move(file);
    name_ = name;
    // Needs file_ and dir_ in place, as does tidy(), which also reads name_.
    adoptOwner(false);
    if (lockHeld_) tidy();
    return true;
  }
  warnOnce(fmt::format("{} and {} more names after it are taken", dated, kNames - 1));
  return false;
}

void LogFileSink::tidy() {
  // Once per sink, since both open() and runLockHeld() can lead here.
  if (tidied_) return;
  tidied_ = true;
  // Whatever is at the link's name is replaced; a folder there goes only if
  // it is empty.
  if (::unlinkat(dir_.get(), kLinkName.data(), 0) != 0 && errno == EISDIR) {
    (void)::unlinkat(dir_.get(), kLinkName.data(), AT_REMOVEDIR);
  }
  (void)::symlinkat(name_.c_str(), dir_.get(), kLinkName.data());
  adoptOwner(true);
  removeOldLogs(name_);
}

// Under sudo, gives the file or the link to the user who called sudo. Nothing changes unless both
// IDs parse and the process runs as root.
void LogFileSink::adoptOwner(bool link) {
  auto uid = parseId(std::getenv("SUDO_UID"));
  auto gid = parseId(std::getenv("SUDO_GID"));
  if (!uid || !gid || ::geteuid() != 0) return;
  if (link) {
    (void)::fchownat(dir_.get(), kLinkName.data(), *uid, *gid, AT_SYMLINK_NOFOLLOW);
  } else {
    (void)::fchown(file_.get(), *uid, *gid);
  }
}

void LogFileSink::removeOldLogs(const std::string& ownName) {
  // A second descriptor, because the DIR stream takes ownership and closes it, while dir_ has to
  // stay open for the calls below.
  auto listing = openAt(dir_.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!listing) return;
  DIR* dir = ::fdopendir(listing->get());
  if (dir == nullptr) return;
  (void)listing->release();  // now owned by the DIR stream

  struct OldLog {
    std::string name;
    struct timespec mtime;
  };
  std::vector<OldLog> logs;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!isOldLogName(name)) continue;
    struct stat st {};
    // An entry that vanished since the listing is skipped; a link is judged by its own time, not
    // its target's.
    if (::fstatat(dir_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    logs.push_back({std::string(name), st.st_mtim});
  }
  ::closedir(dir);

  // Oldest first; equal times fall back to the name, so the order does not depend on the listing.
  std::sort(logs.begin(), logs.end(), [](const OldLog& a, const OldLog& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  // With own log C newest, A and B are deleted and C stays. If A has the latest time instead, A
  // stays as the newest, B goes, and C is kept by the name check below.
  if (!logs.empty()) logs.pop_back();  // the newest stays
  for (const auto& old : logs) {
    // The run's own file is never deleted, even when another file claims a
    // later modification time.
    if (old.name == ownName) continue;
    (void)::unlinkat(dir_.get(), old.name.c_str(), 0);
  }
}

void LogConsoleSink::write(logger::Level level, std::string_view message) {
  writeStdoutForLog(
      logger::consoleLine(logger::lineTime(std::chrono::system_clock::now()), level, message, colours_));
}

namespace {

// The journal sink of this run, or why there is none.
Result<std::unique_ptr<logger::Sink>> journalSink(std::string_view command, const Result<std::string>& runId) {
  struct stat st {};
  const std::string socket(kJournalSocket);
  // This shows only that a socket exists. A journal that refuses entries is noticed later, by
  // JournalSink's first failed send.
  if (::stat(socket.c_str(), &st) != 0) return Error::fromErrno(errno, "stat", socket);
  if (!S_ISSOCK(st.st_mode)) return Error(socket + ": not a socket");
  if (!runId) return runId.error();
  return std::unique_ptr<logger::Sink>(std::make_unique<JournalSink>(*runId, std::string(command)));
}

}  // namespace

// The order matters: install() must come before addSink(), which ignores a sink while none is
// installed, and the journal must be added before the opening lines for them to reach it.
void initInstallerLog(std::string_view command, bool consoleColours) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string linkPath = logLinkPath(tmpdir);
  const char* toStdout = std::getenv("QV6SETUP_LOGTOSTDOUT");
  const bool console = toStdout != nullptr && std::string_view(toStdout) == "1";

  // The trace setting wins over QV6SETUP_LOGLEVEL.
  const std::uint8_t number = settings().flag(key::kTrace) ? 0 : levelNumberFromText(std::getenv("QV6SETUP_LOGLEVEL"));
  const logger::LevelChoice choice = logger::levelFromNumber(number);

  std::unique_ptr<logger::Sink> sink;
  if (console) {
    sink = std::make_unique<LogConsoleSink>(consoleColours);
    // No file is written in this mode, so the opening line shows an empty path.
    linkPath.clear();
  } else {
    sink = std::make_unique<LogFileSink>(parentPath(linkPath), std::chrono::system_clock::now,
                                         [](std::string_view line) { writeStderr(std::string(line) + "\n"); });
  }
  logger::install(choice.level, std::move(sink));
  // One ID per run, with or without a journal: the run history keeps it too.
  const auto runId = newRunId();
  // Without random bytes the ID is empty, and journalSink passes the same error on, so the run has
  // no journal sink.
  logger::setRunId(runId ? *runId : std::string());
  auto journal = journalSink(command, runId);
  if (journal) logger::addSink(std::move(*journal));
  logger::Info("Installer log file: {}", linkPath);
  logger::Info("Installer log level: {}", choice.printedName);
  // Logged last, once the sinks are settled, and visible only at level Debug or Trace.
  if (!journal) logger::Debug("No system journal, the log goes to its file only: {}", journal.error().text());
}

}  // namespace qv6
