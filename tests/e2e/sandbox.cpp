/*
 * Runs a command in a child process and gathers its output and exit status, either behind private
 * mounts or directly on the host. A Sandbox creates its folders first; each run then forks, and
 * the child sets up its streams, mounts those folders over the system paths, changes identity if
 * asked and executes the command. The parent meanwhile drains the streams and reaps the child.
 * Because the mounts exist only in the child's namespace, host() translates an inside path to the
 * folder behind it, so callers can prepare files before a run and read them afterwards.
 */
#include "e2e/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qv6::e2e {
namespace fs = std::filesystem;
namespace {

// The message goes to whatever stderr the child has by then, and collect() reports the run as
// status 126. _exit skips the exit handlers and stdio buffers that fork copied from the parent.
[[noreturn]] void die(const char* what) {
  // Only async-signal-safe calls between fork and exec.
  (void)!::write(STDERR_FILENO, "sandbox: ", 9);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(126);
}

std::vector<std::string> envList(const std::string& path, const std::string& home,
                                 const std::map<std::string, std::string>& extra) {
  // A short settle period and health window: the stand-in services either
  // stay up or fail at once, and the tests that need longer ones set them.
  std::map<std::string, std::string> env = {{"PATH", path},
                                            {"HOME", home},
                                            {"LANG", "C.UTF-8"},
                                            {"QV6SETUP_SETTLE_MS", "600"},
                                            {"QV6SETUP_HEALTH_WINDOW_S", "1"}};
  // The caller's entries are applied last, so they replace any default above, PATH and HOME
  // included.
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The result points into the strings' own buffers: the vector passed in must stay alive and
// unchanged until execve. The closing null is the end marker execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Keys are typed only once the program has switched its terminal out of
// line mode: switching flushes whatever was typed before.
bool readyForKeys(int terminal) {
  termios settings{};
  // A failing tcgetattr counts as ready, so the keys are not held back for a mode that cannot be
  // read.
  return ::tcgetattr(terminal, &settings) != 0 || (settings.c_lflag & ICANON) == 0;
}

// Reads the child's output until both streams close and the child has
// ended, typing `keys` on the terminal once `waitFor` has appeared.
RunResult collect(pid_t pid, int outFd, int errFd, const RunOptions& options) {
  RunResult result;
  // Without keys this starts out true, so waitFor has no effect and the descriptor is never asked
  // for terminal settings.
  bool typed = options.keys.empty();
  // One deadline covers the whole run; output arriving in between does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::vector<pollfd> fds;
  if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
  if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (!typed && (options.waitFor.empty() || result.out.find(options.waitFor) != std::string::npos) &&
        readyForKeys(outFd)) {
      (void)!::write(outFd, options.keys.data(), options.keys.size());
      typed = true;
    }
    // The wait is capped at 100 ms because the program can leave line mode without printing
    // anything, and only another pass of the loop notices that.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno == EINTR) continue;
    // The index advances only past entries that stay; erasing moves the next entry into the same
    // position.
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[i].fd == errFd ? result.err : result.out).append(buffer, static_cast<std::size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        fds.erase(fds.begin() + static_cast<long>(i));  // end of stream (EIO for a closed terminal)
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 1 stays 1, while a child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void bindOrDie(const std::string& from, const char* to) {
  if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) die(to);
}

}  // namespace

std::string setupExe() {
  const char* path = std::getenv("QV6_SETUP_EXE");
  return path != nullptr ? path : QV6_SETUP_EXE_DEFAULT;
}

Sandbox::Sandbox() {
  // mkdtemp fills in the X's in place and makes the folder with mode 0700; the chmod below opens
  // it so that a run under another uid can still reach what lies inside.
  std::string pattern = "/var/tmp/qv6-e2e.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);
  // usrbin.work is the overlay's work folder, which has to be on the same file system as the upper
  // layer usrbin.
  for (const char* dir : {"opt", "units", "usrbin", "usrbin.work", "tmp", "run", "run/lock", "varlib", "bin", "home", "exe"}) {
    fs::create_directories(root_ + "/" + dir);
  }
  fs::copy_file(setupExe(), exe());
  if (fs::exists(setupExe() + ".sig")) fs::copy_file(setupExe() + ".sig", exe() + ".sig");
  ::chmod((root_ + "/tmp").c_str(), 01777);
  ::chmod((root_ + "/run/lock").c_str(), 01777);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Sandbox::host(const std::string& inside) const {
  static const std::pair<std::string, std::string> kMap[] = {
      {"/etc/systemd/system", "/units"}, {"/usr/bin", "/usrbin"}, {"/opt", "/opt"},
      {"/tmp", "/tmp"},                  {"/run", "/run"},
      {"/var/lib", "/varlib"},
  };
  // The slash keeps a prefix from matching part of a name: "/opt/x" maps to root_ + "/opt/x", but
  // "/optional" matches nothing and throws. For /usr/bin this yields the upper layer only, so an
  // untouched host program is not found there.
  for (const auto& [prefix, folder] : kMap) {
    if (inside == prefix || inside.starts_with(prefix + "/")) return root_ + folder + inside.substr(prefix.size());
  }
  throw std::runtime_error("not a sandboxed path: " + inside);
}

RunResult Sandbox::run(const std::vector<std::string>& argv, const RunOptions& options) const {
  std::vector<std::string> args = argv;
  std::vector<std::string> env =
      envList(root_ + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "/root", options.env);
  auto argp = pointers(args);
  auto envp = pointers(env);
  const std::string cwd = options.cwd.empty() ? root_ + "/home" : options.cwd;
  const std::string optTmpfsOptions = "mode=0755,size=" + options.optTmpfsSize;
  const std::string overlayOptions =
      "lowerdir=/usr/bin,upperdir=" + root_ + "/usrbin,workdir=" + root_ + "/usrbin.work";

  // Close-on-exec drops the child's original pipe ends at execve, while the copies dup2 puts on 0
  // to 2 stay open.
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  if (options.terminal) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  } else if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  int input = -1;
  if (!options.terminal && !options.input.empty()) {
    // A memory file takes the whole text up front, so the parent need not feed a pipe while
    // reading output. The child shares the file offset, hence the rewind to the start.
    input = ::memfd_create("stdin", 0);
    if (input < 0 || ::write(input, options.input.data(), options.input.size()) !=
                         static_cast<ssize_t>(options.input.size()) ||
        ::lseek(input, 0, SEEK_SET) != 0) {
      throw std::runtime_error("standard input of the run failed");
    }
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one, so this must precede
    // TIOCSCTTY.
    if (::setsid() < 0) die("setsid");
    if (options.terminal) {
      if (::ioctl(slave, TIOCSCTTY, 0) != 0) die("TIOCSCTTY");
      for (int target : {0, 1, 2}) ::dup2(slave, target);
    } else {
      ::dup2(input >= 0 ? input : ::open("/dev/null", O_RDONLY), 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
    }
    if (::unshare(CLONE_NEWNS) != 0) die("unshare");
    // A new namespace keeps the propagation type of the mounts it copies. Without making them
    // private first, the mounts below could spread back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private /");
    if (options.optTmpfsSize.empty()) {
      bindOrDie(root_ + "/opt", "/opt");
    } else if (::mount("qv6-sandbox", "/opt", "tmpfs", 0, optTmpfsOptions.c_str()) != 0) {
      die("tmpfs /opt");
    }
    bindOrDie(root_ + "/units", "/etc/systemd/system");
    if (::mount("qv6-sandbox", "/usr/bin", "overlay", 0, overlayOptions.c_str()) != 0) die("overlay /usr/bin");
    bindOrDie(root_ + "/run", "/run");
    bindOrDie(root_ + "/tmp", "/tmp");
    bindOrDie(root_ + "/varlib", "/var/lib");
    // Mounting needs root, so identity changes come after it, and groups before the user, since
    // setuid gives up the right to change them.
    if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) die("setgid");
    if (options.uid && ::setuid(*options.uid) != 0) die("setuid");
    if (::chdir(cwd.c_str()) != 0) die("chdir");
    if (options.umask) ::umask(static_cast<mode_t>(*options.umask));
    ::execve(argp[0], argp.data(), envp.data());
    // Reached only if execve fails; it does no PATH search, so argv[0] must be a path.
    die("execve");
  }
  if (options.terminal) {
    ::close(slave);
    RunResult result = collect(pid, master, -1, options);
    ::close(master);
    return result;
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (input >= 0) ::close(input);
  // The parent's write ends had to be closed first, or the reads would never see the end of the
  // streams.
  RunResult result = collect(pid, outPipe[0], errPipe[0], options);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return result;
}

RunResult runPlain(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = argv;
  const char* path = std::getenv("PATH");
  // Uses the caller's own PATH, with no sandbox bin folder in front, but the same default settings
  // as a sandboxed run.
  std::vector<std::string> envs = envList(path != nullptr ? path : "/usr/bin:/bin", "/root", env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argp[0], argp.data(), envp.data());
    die("execve");
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult result = collect(pid, outPipe[0], errPipe[0], RunOptions{});
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return result;
}

}  // namespace qv6::e2e
