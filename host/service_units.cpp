/*
 * Runs systemd unit operations by calling systemctl through executeCommand, and finds worker units
 * by reading the unit folder itself. A start passes three stages in order: the start command,
 * polling until the unit reports active, and a settle watch that compares later looks at the unit
 * with a first one. The same watch serves a longer window over several units at once. Waits and
 * watches ask for an interruption after each sleep and end with its error. No state is kept
 * between calls: paths, intervals and time limits come in with ServiceOptions.
 */
#include "host/service_units.h"

#include "host/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

constexpr std::string_view kServiceSuffix = ".service";

CommandResult systemctl(std::string_view verb, const std::string& unit, const ServiceOptions& options) {
  return executeCommand(options.systemctl, {verb, unit}, options.command);
}

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

// The names of the worker unit files, in ascending byte order: regular
// files named qv6-wrk-*.service. A folder that cannot be read has no
// workers.
std::vector<std::string> matchWorkers(const std::string& unitDir) {
  std::vector<std::string> names;
  auto fd = openFile(unitDir.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return names;
  // fdopendir takes over the descriptor only when it succeeds, so fd stays the owner until then;
  // releasing it earlier would leak it on failure, and not releasing it afterwards would close it
  // twice.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return names;
  (void)fd->release();  // owned by the DIR now
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // The length test rejects the bare "qv6-wrk-.service": 8 + 8 = 16 characters with nothing
    // between prefix and suffix.
    if (!name.starts_with(kWorkerPrefix) || !name.ends_with(kServiceSuffix) ||
        name.size() == kWorkerPrefix.size() + kServiceSuffix.size()) {
      continue;
    }
    struct stat st {};
    // Looked up relative to the open folder and without following links, so a link to a unit file
    // does not count; an entry that vanished since readdir is skipped.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes
  return names;
}

// What systemd says of a unit's run.
struct UnitRun {
  std::string activeState;
  // Kept as text, since it is only compared and printed.
  std::string mainPid;
  long restarts = 0;
};

Result<UnitRun> showUnit(const std::string& name, const ServiceOptions& options) {
  const CommandResult r =
      executeCommand(options.systemctl, {"show", "--property=ActiveState,MainPID,NRestarts", name}, options.command);
  if (r.error) return r.error;
  UnitRun run;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack a line feed. Then `end` is npos, and npos + 1 would wrap to 0 and
    // parse the same line forever, so the rest is emptied instead.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "ActiveState") run.activeState = value;
    if (key == "MainPID") run.mainPid = value;
    // strtol needs a terminated string, which a view into the output is not, hence the copy. A
    // value that is not a number counts as 0.
    if (key == "NRestarts") run.restarts = std::strtol(std::string(value).c_str(), nullptr, 10);
  }
  return run;
}

// Every unit of `names` must stay active, with the same main process and no
// restart, for `period`: a server that dies during its start-up, or that
// systemd restarts in a loop, is active for a moment. `since` is when the
// units were started, for the error's figure.
Error watchUnits(const std::vector<std::string>& names, std::chrono::milliseconds period,
                 std::chrono::steady_clock::time_point since, const ServiceOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<UnitRun> first;
  for (const std::string& name : names) {
    auto run = showUnit(name, options);
    if (!run) return run.error();
    // Only a baseline: the state is not judged here, so a unit that is already down fails at the
    // first pass of the loop below.
    first.push_back(std::move(*run));
  }
  // At least one look after the first, however long the first took.
  do {
    // The smaller of the two keeps a short period short: with an interval of 500 ms and a period
    // of 200 ms there is one sleep of 200 ms and one look. With 500 and 5000 there are at most
    // ten.
    std::this_thread::sleep_for(std::min(options.pollInterval, period));
    if (auto err = interruption()) return err;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto now = showUnit(names[i], options);
      if (!now) return now.error();
      const UnitRun& was = first[i];
      // The state alone is not enough: a unit that died and came back between two looks is active
      // again, and only its new main process or higher restart count shows it.
      if (now->activeState == "active" && now->mainPid == was.mainPid && now->restarts == was.restarts) continue;
      const auto after =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
      std::string what = fmt::format("it is {}", now->activeState);
      // A restart normally changes the main process too, so only the restart is told: from 0 to 2
      // restarts with a new process reads "it is active, restarted 2 times".
      if (now->restarts != was.restarts) {
        const long restarts = now->restarts - was.restarts;
        what += fmt::format(", restarted {} time{}", restarts, restarts == 1 ? "" : "s");
      } else if (now->mainPid != was.mainPid) {
        what += fmt::format(", main process {} replaced by {}", was.mainPid, now->mainPid);
      }
      return Error(fmt::format("{} stopped {} s after it started: {}", names[i], after, what));
    }
  } while (std::chrono::steady_clock::now() - start < period);
  return {};
}

// A number of `unit`s from the environment variable `name`, up to `limit`;
// `fallback` when it is unset or not such a number.
long long durationFromEnvironment(const char* name, long long fallback, long long limit) {
  const char* text = std::getenv(name);
  // Needed before the conversion: strtoll would read empty text as 0 with nothing left over, and 0
  // turns the check off.
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  // strtoll reports overflow through errno and leaves it alone on success, so an older value must
  // be cleared first.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing text such as "5s" is refused, and a value above the limit gives the fallback rather
  // than the limit: 600001 for the settle period gives 5000.
  if (errno != 0 || *end != '\0' || value < 0 || value > limit) return fallback;
  return value;
}

}  // namespace

std::chrono::milliseconds settlePeriodFromEnvironment() {
  return std::chrono::milliseconds(durationFromEnvironment("QV6SETUP_SETTLE_MS", 5000, 600000));
}

std::chrono::seconds healthWindowFromEnvironment() {
  return std::chrono::seconds(durationFromEnvironment("QV6SETUP_HEALTH_WINDOW_S", 30, 3600));
}

// Only the view is stored, so the characters behind `name` must outlive the object; the callers
// here pass string literals.
OperationTrace::OperationTrace(std::string_view name) : name_(name) { logger::Trace("+{}", name_); }
OperationTrace::~OperationTrace() { logger::Trace("-{}", name_); }

Error sysEnableService(const std::string& name, const ServiceOptions& options) {
  OperationTrace trace("sysEnableService");
  logger::Debug("Enabling service {}", name);
  if (auto r = systemctl("enable", name, options); r.error) {
    logger::Error("Error enabling service {}: {}", name, r.error.text());
    return r.error;
  }
  return {};
}

Error sysStartService(const std::string& name, const ServiceOptions& options) {
  OperationTrace trace("sysStartService");
  logger::Debug("Starting service {}", name);
  if (auto r = systemctl("start", name, options); r.error) {
    logger::Error("Error starting service {}: {}", name, r.error.text());
    return r.error;
  }
  logger::Debug("Waiting for service {} to start", name);
  // No Error line here, since the wait logs its own time-out.
  if (auto err = sysWaitForService(name, options.startTimeout, options)) return err;
  if (options.settle.count() <= 0) return {};
  logger::Debug("Checking that service {} stays up for {} ms", name, options.settle.count());
  // The clock starts after the wait has seen the unit active, so the seconds in a failure text
  // leave out the time spent waiting.
  if (auto err = watchUnits({name}, options.settle, std::chrono::steady_clock::now(), options)) {
    logger::Error("Error starting service {}: {}", name, err.text());
    return err;
  }
  return {};
}

Error sysWatchServices(const std::vector<std::string>& names, std::chrono::milliseconds window,
                       const ServiceOptions& options) {
  OperationTrace trace("sysWatchServices");
  if (names.empty() || window.count() <= 0) return {};
  return watchUnits(names, window, std::chrono::steady_clock::now(), options);
}

// systemd works from the unit files it has loaded, so one changed or deleted on disk needs this
// call. sysStopAndRemoveSvc does not make it.
Error sysReloadUnits(const ServiceOptions& options) {
  logger::Debug("Reloading the unit files");
  return executeCommand(options.systemctl, {"daemon-reload"}, options.command).error;
}

Error sysWaitForService(const std::string& name, std::chrono::milliseconds timeout, const ServiceOptions& options) {
  OperationTrace trace("sysWaitForService");
  const auto start = std::chrono::steady_clock::now();
  // The time is tested before the sleep, so the last check can fall after the time-out: with 30 s
  // and 500 ms, a pass begun at 29.9 s still checks at about 30.4 s.
  while (std::chrono::steady_clock::now() - start <= timeout) {
    std::this_thread::sleep_for(options.pollInterval);
    if (auto err = interruption()) return err;
    // A systemctl that could not be run is treated like a unit that is not up yet: the loop tries
    // again, and a lasting failure ends as the time-out.
    if (auto r = systemctl("is-active", name, options); !r.error && r.exitStatus == 0) return {};
  }
  logger::Error("Timeout waiting for service {} to start", name);
  return Error("timeout waiting for service to start");
}

bool sysIsServiceActive(const std::string& name, const ServiceOptions& options) {
  OperationTrace trace("sysIsServiceActive");
  logger::Debug("Checking if service {} is active", name);
  const auto r = systemctl("is-active", name, options);
  // The exit status is tested before the error because a status above 0 is an ordinary "no" here;
  // a negative one means that there was no answer.
  if (r.exitStatus == 0) {
    logger::Debug("Service {} is active", name);
    return true;
  }
  if (r.exitStatus > 0) {
    logger::Debug("Service {} is not active", name);
    return false;
  }
  logger::Error("Error checking if service {} is active: {}", name, r.error.text());
  return false;
}

Error sysStopService(const std::string& name, const ServiceOptions& options) {
  OperationTrace trace("sysStopService");
  logger::Debug("Stopping service {}", name);
  if (auto r = systemctl("stop", name, options); r.error) {
    logger::Error("Error stopping service {}: {}", name, r.error.text());
    return r.error;
  }
  logger::Debug("Service {} stopped", name);
  return {};
}

Error sysStopAndRemoveSvc(const std::string& name, const ServiceOptions& options) {
  OperationTrace trace("sysStopAndRemoveSvc");
  // The unit file's path is built from this name too, so "qv6-wrk-a" must become
  // "qv6-wrk-a.service" before the unlink.
  const std::string unit = name.ends_with(kServiceSuffix) ? name : name + std::string(kServiceSuffix);

  logger::Debug("Stopping service {}", unit);
  // Stop, disable, delete, in this order: disabling works on the unit file, which must still
  // exist. When either of the first two steps fails, the file stays in place and the call can be
  // repeated.
  if (auto r = systemctl("stop", unit, options); r.error) {
    logger::Error("Error stopping service {}: {}", unit, r.error.text());
    return r.error;
  }
  logger::Debug("Service {} stopped", unit);

  logger::Debug("Disabling service {}", unit);
  if (auto r = systemctl("disable", unit, options); r.error) {
    logger::Error("Error disabling service {}: {}", unit, r.error.text());
    return r.error;
  }
  logger::Debug("Service {} disabled", unit);

  logger::Debug("Removing service {}", unit);
  // One entry only: unlink never descends into a folder and removes a link,
  // not what it points to.
  const std::string path = options.unitDir + "/" + unit;
  if (::unlink(path.c_str()) != 0) {
    Error err = Error::fromErrno(errno, "remove", path);
    logger::Error("Error removing service {}: {}", unit, err.text());
    return err;
  }
  logger::Debug("Service {} removed", unit);
  return {};
}

Result<std::vector<std::string>> sysGetAllWorkers(const ServiceOptions& options) {
  OperationTrace trace("sysGetAllWorkers");
  logger::Debug("Getting all workers");
  std::vector<std::string> workers = matchWorkers(options.unitDir);
  for (const auto& worker : workers) logger::Trace("Found worker {}", worker);
  logger::Debug("Found {} workers", workers.size());
  return workers;
}

Result<std::vector<std::string>> sysGetActiveWorkers(const ServiceOptions& options) {
  OperationTrace trace("sysGetActiveWorkers");
  logger::Debug("Getting active workers");
  std::vector<std::string> active;
  for (const auto& worker : matchWorkers(options.unitDir)) {
    // A worker whose check could not be completed is left out just like an inactive one; only the
    // Error line tells them apart.
    if (sysIsServiceActive(worker, options)) {
      active.push_back(worker);
      logger::Trace("Found active worker {}", worker);
    }
  }
  logger::Debug("Found {} active workers", active.size());
  return active;
}

}  // namespace qv6
