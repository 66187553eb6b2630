// systemd unit operations: enable, start and wait, test, stop, and
// stop-disable-delete, plus the two listings of the worker units.
//
// Every systemctl call goes through executeCommand with the absolute path of
// systemctl, never a name looked up in PATH (a folder early in root's PATH
// must not decide what runs as root). Only exit statuses decide; what systemctl
// prints is never read. None of these operations prints to the console: each
// logs its own lines and returns its result, and the sequences decide what
// the operator sees.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/command_runner.h"
#include "host/layout.h"

namespace qv6 {

// The settle period of a start: QV6SETUP_SETTLE_MS (milliseconds, 0 turns
// the check off) when it holds a number up to 600000, else 5 seconds: long
// enough to see a server that dies during its start-up or a unit that
// systemd restarts in a loop (RestartSec defaults to 100 ms).
std::chrono::milliseconds settlePeriodFromEnvironment();

// The health window of an update that rolls back on failure:
// QV6SETUP_HEALTH_WINDOW_S (seconds, 0 turns the check off) when it holds a
// number up to 3600, else 30 seconds: beyond each start's settle period, long
// enough for a server that fails on its first requests, its first connection
// to the database or its first scheduled work, and short enough that an
// update run stays a matter of a minute.
std::chrono::seconds healthWindowFromEnvironment();

// systemd's command, by its absolute path.
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

// Where the operations look, what they run and how long they wait. The
// defaults are the production values; tests run a systemctl double, point
// `unitDir` at a private folder and shorten the waits.
struct ServiceOptions {
  std::string systemctl = std::string(kSystemctl);
  std::string unitDir = layout::kUnitDir;
  std::chrono::milliseconds startTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds pollInterval{500};
  CommandOptions command = {};
  // How long a started unit must stay up before its start counts: active,
  // the same main process, no restart (settlePeriodFromEnvironment()).
  std::chrono::milliseconds settle = settlePeriodFromEnvironment();
};

// Logs Trace "+<name>" when made and "-<name>" when destroyed, so that an
// operation's exit line is written on every way out.
class OperationTrace {
 public:
  explicit OperationTrace(std::string_view name);
  ~OperationTrace();
  OperationTrace(const OperationTrace&) = delete;
  OperationTrace& operator=(const OperationTrace&) = delete;

 private:
  std::string_view name_;
};

// Worker units are the regular unit files of the unit folder named
// qv6-wrk-*.service; anything else with that prefix (a drop-in folder
// qv6-wrk-1.service.d, a link, a backup file) is not a worker.
inline constexpr std::string_view kWorkerPrefix = "qv6-wrk-";

// `systemctl enable <name>`; the runner's error when it fails.
Error sysEnableService(const std::string& name, const ServiceOptions& options = {});

// `systemctl start <name>`, then sysWaitForService with options.startTimeout.
// Errors: the runner's error of the start, or the wait's time-out.
Error sysStartService(const std::string& name, const ServiceOptions& options = {});

// Checks `systemctl is-active <name>` every options.pollInterval (the first
// check one interval after the call) until one reports exit status 0. After
// `timeout` without success: the error "timeout waiting for service to start".
Error sysWaitForService(const std::string& name, std::chrono::milliseconds timeout,
                        const ServiceOptions& options = {});

// True when `systemctl is-active <name>` ends with exit status 0; false for
// any other status, and false (with an Error line) when the check did not
// run to its end.
bool sysIsServiceActive(const std::string& name, const ServiceOptions& options = {});

// Watches the units `names` for `window`: each must stay active with the
// same main process and no restart (`systemctl show`), looked at every
// options.pollInterval. The first that does not: "<unit> stopped <n> s
// after it started: it is <state>[, restarted <n> times | , main process
// <pid> replaced by <pid>]". Nothing to watch, or no window: no error.
Error sysWatchServices(const std::vector<std::string>& names, std::chrono::milliseconds window,
                       const ServiceOptions& options = {});

// `systemctl daemon-reload`; the runner's error when it fails.
Error sysReloadUnits(const ServiceOptions& options = {});

// `systemctl stop <name>`; the runner's error when it fails.
Error sysStopService(const std::string& name, const ServiceOptions& options = {});

// Stops and disables the unit (".service" appended when missing) and deletes
// its unit file with one unlink (a folder or a missing file is a failure with
// the system's text). Stops at the first failed step.
Error sysStopAndRemoveSvc(const std::string& name, const ServiceOptions& options = {});

// The names of all worker unit files in options.unitDir, in ascending byte
// order. A missing or unreadable folder gives an empty list; the listing has
// no failure of its own.
Result<std::vector<std::string>> sysGetAllWorkers(const ServiceOptions& options = {});

// The worker units that sysIsServiceActive reports active, in the same order.
Result<std::vector<std::string>> sysGetActiveWorkers(const ServiceOptions& options = {});

}  // namespace qv6
