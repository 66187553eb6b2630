// Runs the real qv6-setup executable as root inside a private mount
// namespace, so that it can write /opt, /etc/systemd/system, /usr/bin, /run,
// /tmp and /var/lib without changing the host.
//
// Each Sandbox owns a folder (under /var/tmp) holding what the program sees
// at those paths:
//   opt/        bound over /opt
//   units/      bound over /etc/systemd/system
//   usrbin/     upper layer of an overlay over /usr/bin (host files stay
//               readable; what the program writes lands here)
//   tmp/        bound over /tmp (mode 1777)
//   run/        bound over /run (with run/lock), so the run lock
//               /run/qv6-setup.lock lands here
//   varlib/     bound over /var/lib (empty: the program's state folder
//               /var/lib/qv6-setup is made there)
//   bin/        put first in PATH (test programs; the systemctl double goes
//               to usrbin/, as the program runs /usr/bin/systemctl)
//   home/       the working folder of a run unless another is given
//   exe/        a copy of the executable under test and its signature, so
//               that it stays reachable whatever the folders above cover
//               (a build folder under /tmp, say)
// The folders outlive the namespace, so a test inspects what a run left.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv6::e2e {

// Path of the built executable under test.
std::string setupExe();

struct RunOptions {
  // Environment of the program besides PATH (sandbox bin first) and HOME.
  std::map<std::string, std::string> env;
  // Run as this user and group instead of root (after the mounts are made).
  std::optional<unsigned> uid;
  std::optional<unsigned> gid;
  // Give the program a pseudo-terminal as its controlling terminal and as
  // its standard streams; `keys` is typed once `waitFor` has appeared on the
  // terminal (immediately when empty).
  bool terminal = false;
  std::string waitFor;
  std::string keys;
  // Without a terminal: the program's standard input holds this text, then
  // its end (default: /dev/null).
  std::string input;
  // Working folder inside the namespace; default: the sandbox's home/.
  std::string cwd;
  std::chrono::seconds timeout{120};
  // Mount /opt as an empty tmpfs of this size ("256k") instead of binding
  // the sandbox's opt/ folder; what is left there vanishes with the run.
  std::string optTmpfsSize;
  // The program's umask (the sandbox's own otherwise).
  std::optional<unsigned> umask;
};

struct RunResult {
  std::string out;  // standard output (with a terminal: everything the terminal showed)
  std::string err;  // standard error (empty with a terminal)
  int status = -1;  // exit status, or 128 + signal
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  // The copy of the executable under test that runs inside the namespace.
  [[nodiscard]] std::string exe() const { return root_ + "/exe/qv6-setup"; }
  // Host path of what the program sees at `inside`: "/opt/x" -> root()/opt/x.
  [[nodiscard]] std::string host(const std::string& inside) const;

  // Runs argv (argv[0] is a path) inside the namespace.
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

 private:
  std::string root_;
};

// Runs argv as a plain child process (no namespace), standard input from
// /dev/null, no controlling terminal.
RunResult runPlain(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace qv6::e2e
