// A stand-in for systemctl, for tests: put its folder first in PATH.
//
//   systemctl [--option ...] enable|disable|start|stop|is-active|is-enabled|show UNIT...
//   systemctl [--option ...] daemon-reload
//
// Options (arguments that begin with "-") are accepted and ignored. A unit
// name without a "." gets ".service" appended, so "x" and "x.service" are
// the same unit.
//
// Environment:
//   QV6_SYSTEMCTL_STATE     state folder (default /run/qv6-systemctl-double)
//   QV6_SYSTEMCTL_UNIT_DIR  unit-file folder (default /etc/systemd/system)
//   QV6_SYSTEMCTL_CONTROL   fault-injection folder (default <state>/control)
//
// State, in the state folder:
//   calls              one line per call: the arguments joined by blanks
//   enabled/<unit>     present while the unit is enabled
//   active/<unit>      present while the unit is started
//   checks/<unit>      number of is-active calls since the last start
//   shows/<unit>       number of show calls since the last start (kept only with a crash-after fault)
//
// Behaviour, like systemctl's:
//   enable, start      need <unit dir>/<unit>; exit 5 when it is missing
//   disable            exit 1 when the unit has no file and is not enabled
//   stop               exit 5 when the unit has no file and is not started
//   is-active          prints active/inactive; exit 0 only for started units, else 3
//   is-enabled         prints enabled/disabled; exit 0 only for enabled units, else 1
//   show               prints ActiveState=, MainPID= (4242 while started, else 0) and NRestarts=0
//   daemon-reload      exit 0
//
// Fault injection: files in the control folder named <command>@<unit>.<fault>
// (for one unit) or <command>.<fault> (for every unit of that command, and
// for daemon-reload), checked in that order:
//   .pause             wait until the file is removed, then go on normally
//   .hang              sleep until killed
//   .exit              exit with the number the file holds (state unchanged)
//   .never             (is-active) never report the unit active
//   .inactive-checks   (is-active) report the first N checks inactive
//   .crash-after       (show) after N show calls since the start, report the unit restarting:
//                      ActiveState=activating, MainPID=0, NRestarts=1
// A fault file F with a file F.once beside it applies once: both are removed
// when an exit is injected or a crash reported (a fault the rollback of a
// failed update must not meet again).
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

struct Folders {
  fs::path state = envOr("QV6_SYSTEMCTL_STATE", "/run/qv6-systemctl-double");
  fs::path units = envOr("QV6_SYSTEMCTL_UNIT_DIR", "/etc/systemd/system");
  fs::path control = envOr("QV6_SYSTEMCTL_CONTROL", (state / "control").string());
};

std::string unitName(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::optional<long> numberIn(const fs::path& path) {
  std::ifstream in(path);
  long value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

void touch(const fs::path& path) { std::ofstream(path, std::ios::trunc) << ""; }

void record(const Folders& f, int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line.append(argv[i]);
  }
  line.push_back('\n');
  const int fd = ::open((f.state / "calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

// The control file for a fault of `command` on `unit` (empty for none).
std::optional<fs::path> fault(const Folders& f, const std::string& command, const std::string& unit,
                              const std::string& kind) {
  if (!unit.empty()) {
    fs::path specific = f.control / (command + "@" + unit + "." + kind);
    if (present(specific)) return specific;
  }
  fs::path any = f.control / (command + "." + kind);
  if (present(any)) return any;
  return std::nullopt;
}

// Removes a fault file that applies once, once it has applied.
void consumeIfOnce(const fs::path& fault) {
  fs::path once = fault;
  once += ".once";
  if (!present(once)) return;
  std::error_code ec;
  fs::remove(fault, ec);
  fs::remove(once, ec);
}

// Applies pause, hang and exit faults; returns an exit code when one applies.
std::optional<int> injected(const Folders& f, const std::string& command, const std::string& unit) {
  if (auto pause = fault(f, command, unit, "pause")) {
    while (present(*pause)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fault(f, command, unit, "hang")) {
    for (;;) ::pause();
  }
  if (auto code = fault(f, command, unit, "exit")) {
    const int status = static_cast<int>(numberIn(*code).value_or(1));
    consumeIfOnce(*code);
    return status;
  }
  return std::nullopt;
}

int perUnit(const Folders& f, const std::string& command, const std::string& unit) {
  if (auto code = injected(f, command, unit)) return *code;
  const bool hasFile = present(f.units / unit);
  const fs::path enabled = f.state / "enabled" / unit;
  const fs::path active = f.state / "active" / unit;
  const fs::path checks = f.state / "checks" / unit;
  std::error_code ec;

  if (command == "enable" || command == "start") {
    if (!hasFile) {
      std::cerr << "Failed to " << command << " unit: Unit " << unit << " not found.\n";
      return 5;
    }
    if (command == "enable") {
      touch(enabled);
    } else {
      touch(active);
      fs::remove(checks, ec);
      fs::remove(f.state / "shows" / unit, ec);
    }
    return 0;
  }
  if (command == "disable") {
    if (!hasFile && !present(enabled)) {
      std::cerr << "Failed to disable unit: Unit file " << unit << " does not exist.\n";
      return 1;
    }
    fs::remove(enabled, ec);
    return 0;
  }
  if (command == "stop") {
    if (!hasFile && !present(active)) {
      std::cerr << "Failed to stop " << unit << ": Unit " << unit << " not loaded.\n";
      return 5;
    }
    fs::remove(active, ec);
    return 0;
  }
  if (command == "is-enabled") {
    std::cout << (present(enabled) ? "enabled" : "disabled") << "\n";
    return present(enabled) ? 0 : 1;
  }
  if (command == "show") {
    // Counted only where a crash is injected, so that other runs leave no trace.
    const auto crash = fault(f, command, unit, "crash-after");
    long seen = 0;
    if (crash) {
      const fs::path shows = f.state / "shows" / unit;
      seen = numberIn(shows).value_or(0) + 1;
      std::ofstream(shows, std::ios::trunc) << seen;
    }
    if (present(active) && crash && seen > numberIn(*crash).value_or(0)) {
      std::cout << "ActiveState=activating\nMainPID=0\nNRestarts=1\n";
      consumeIfOnce(*crash);
    } else if (present(active)) {
      std::cout << "ActiveState=active\nMainPID=4242\nNRestarts=0\n";
    } else {
      std::cout << "ActiveState=inactive\nMainPID=0\nNRestarts=0\n";
    }
    return 0;
  }
  // is-active
  const long seen = numberIn(checks).value_or(0) + 1;
  std::ofstream(checks, std::ios::trunc) << seen;
  bool isActive = present(active) && !fault(f, command, unit, "never");
  if (auto wanted = fault(f, command, unit, "inactive-checks")) {
    isActive = isActive && seen > numberIn(*wanted).value_or(0);
  }
  std::cout << (isActive ? "active" : "inactive") << "\n";
  return isActive ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  Folders f;
  std::error_code ec;
  for (const char* sub : {"enabled", "active", "checks", "shows"}) fs::create_directories(f.state / sub, ec);
  record(f, argc, argv);

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') words.emplace_back(argv[i]);
  }
  if (words.empty()) {
    std::cerr << "systemctl double: no command\n";
    return 1;
  }
  const std::string command = words.front();
  if (command == "daemon-reload") return injected(f, command, "").value_or(0);
  if (command != "enable" && command != "disable" && command != "start" && command != "stop" &&
      command != "is-active" && command != "is-enabled" && command != "show") {
    std::cerr << "Unknown command verb " << command << ".\n";
    return 1;
  }
  if (words.size() < 2) {
    std::cerr << "Too few arguments.\n";
    return 1;
  }
  int status = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const int one = perUnit(f, command, unitName(words[i]));
    if (status == 0) status = one;
  }
  return status;
}
