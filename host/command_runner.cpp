#include "host/command_runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <utility>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "files/path.h"
#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<pid_t> gRunningChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal-handler hook needs a lock-free pid");

// A started child that is killed and reaped unless the call reaps it first,
// so that no early return (or exception) leaves a running or zombie process.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) { gRunningChild.store(pid); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    (void)reap();
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits for the ended child and returns its wait status. The hook is
  // cleared first: after the reap the pid may belong to another process.
  Result<int> reap() {
    gRunningChild.store(0);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = 0;
    if (got < 0) return Error::fromErrno(errno, "wait");
    return status;
  }

 private:
  pid_t pid_;
};

// posix_spawn's two attribute objects, destroyed on every way out.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  ~SpawnFileActions() {
    if (ready) (void)posix_spawn_file_actions_destroy(&actions);
  }
};
struct SpawnAttributes {
  posix_spawnattr_t attr;
  bool ready = false;
  ~SpawnAttributes() {
    if (ready) (void)posix_spawnattr_destroy(&attr);
  }
};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the two calls go
// through syscall(2).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfdKill(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

Error spawnError(int rc, const char* what) { return Error::fromErrno(rc, what); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Everything before the last "/" (the "/" kept, so "/x" gives "/"), cleaned;
// "." for a bare name.
std::string workingDirFor(std::string_view program) {
  const auto slash = program.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(program.substr(0, slash + 1));
}

Error setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::fromErrno(errno, "fcntl");
  return {};
}

struct Started {
  ChildProcess child;
  UniqueFd pidfd;
  UniqueFd out;
  UniqueFd err;
};

// Starts the program with stdin from /dev/null, stdout and stderr into two
// pipes, every other descriptor closed, a clean signal mask and default
// signal dispositions.
// Start failures name `shownPath`, the path as it was looked up.
Error spawnChild(const std::string& execPath, const std::string& shownPath, std::string_view program,
                 const std::string& dir, const std::vector<CommandArg>& args, std::optional<Started>& started) {
  auto outPipe = makePipe();
  if (!outPipe) return outPipe.error();
  auto errPipe = makePipe();
  if (!errPipe) return errPipe.error();
  if (auto err = setNonBlocking(outPipe->read.get())) return err;
  if (auto err = setNonBlocking(errPipe->read.get())) return err;

  SpawnFileActions fa;
  if (int rc = posix_spawn_file_actions_init(&fa.actions)) return spawnError(rc, "posix_spawn_file_actions_init");
  fa.ready = true;
  if (int rc = posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
    return spawnError(rc, "posix_spawn_file_actions_addopen");
  }
  if (int rc = posix_spawn_file_actions_adddup2(&fa.actions, outPipe->write.get(), STDOUT_FILENO)) {
    return spawnError(rc, "posix_spawn_file_actions_adddup2");
  }
  if (int rc = posix_spawn_file_actions_adddup2(&fa.actions, errPipe->write.get(), STDERR_FILENO)) {
    return spawnError(rc, "posix_spawn_file_actions_adddup2");
  }
  // Every descriptor of ours is close-on-exec already; this also catches any
  // that a library opened without the flag.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1)) {
    return spawnError(rc, "posix_spawn_file_actions_addclosefrom_np");
  }
  if (dir != ".") {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, dir.c_str())) {
      return spawnError(rc, "posix_spawn_file_actions_addchdir_np");
    }
  }

  SpawnAttributes sa;
  if (int rc = posix_spawnattr_init(&sa.attr)) return spawnError(rc, "posix_spawnattr_init");
  sa.ready = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&sa.attr, &none)) return spawnError(rc, "posix_spawnattr_setsigmask");
  if (int rc = posix_spawnattr_setsigdefault(&sa.attr, &all)) return spawnError(rc, "posix_spawnattr_setsigdefault");
  if (int rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
    return spawnError(rc, "posix_spawnattr_setflags");
  }

  // The environment without the variables no child may see.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool withheld = std::any_of(std::begin(kWithheldVariables), std::end(kWithheldVariables),
                                      [&](std::string_view name) {
                                        return text.size() > name.size() && text.starts_with(name) &&
                                               text[name.size()] == '=';
                                      });
    if (!withheld) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  // argv[0] is the program text exactly as the caller gave it.
  std::string argv0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.value.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  {
    // A signal that stops the run either came before (nothing is started)
    // or finds the child recorded for the handler to end: none falls
    // between the start and the record.
    StopSignalsBlocked hold;
    if (auto err = interruption()) return err;
    if (int rc = ::posix_spawn(&pid, execPath.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data())) {
      return Error::fromErrno(rc, "fork/exec", shownPath);
    }
    started.emplace(Started{ChildProcess(pid), UniqueFd(), std::move(outPipe->read), std::move(errPipe->read)});
  }
  // The write ends close here, in the parent, so that the reads see the end
  // of output once the child and its descendants have closed theirs.
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return Error::fromErrno(errno, "pidfd_open");
  started->pidfd.reset(pidfd);
  return {};
}

enum class ReadOutcome { More, End, Failed };

// One read of at most one buffer; `sink` may be null to discard.
ReadOutcome readSome(int fd, std::string* sink, int& failure) {
  std::array<char, 64 * 1024> buffer;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    if (sink != nullptr) sink->append(buffer.data(), static_cast<std::size_t>(n));
    return ReadOutcome::More;
  }
  if (n == 0) return ReadOutcome::End;
  if (errno == EINTR || errno == EAGAIN) return ReadOutcome::More;
  failure = errno;
  return ReadOutcome::Failed;
}

int millisUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

CommandResult errorResult(Error err, std::string output = {}) { return CommandResult{std::move(output), -1, std::move(err)}; }

CommandResult runCommand(std::string_view program, const std::vector<CommandArg>& args,
                         const CommandOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.deadline;

  auto resolved = lookPath(program);
  if (!resolved) return errorResult(resolved.error());

  const std::string dir = workingDirFor(program);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errorResult(Error::fromErrno(errno, "chdir", dir));

  // A relative program path names a file below our own working directory;
  // the child changes directory before the exec, so pass it absolute.
  std::string execPath = *resolved;
  if (!execPath.starts_with('/')) {
    std::array<char, 4096> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return errorResult(Error::fromErrno(errno, "getcwd"));
    execPath = cleanPath(std::string(cwd.data()) + "/" + execPath);
  }

  std::optional<Started> started;
  if (auto err = spawnChild(execPath, *resolved, program, dir, args, started)) return errorResult(err);

  std::string output;
  bool outOpen = true;
  bool errOpen = true;
  bool killed = false;
  std::optional<int> waitStatus;
  Clock::time_point drainUntil{};

  while (!waitStatus || outOpen || errOpen) {
    const Clock::time_point now = Clock::now();
    if (waitStatus && now >= drainUntil) break;  // descendants still hold a pipe
    if (!waitStatus && !killed && now >= deadline) {
      if (pidfdKill(started->pidfd.get(), SIGKILL) != 0) (void)::kill(started->child.pid(), SIGKILL);
      killed = true;
    }

    int timeout = -1;  // after the kill: until the child has ended
    if (waitStatus) {
      timeout = millisUntil(drainUntil);
    } else if (!killed) {
      timeout = millisUntil(deadline);
    }

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int outIndex = -1;
    int errIndex = -1;
    int pidIndex = -1;
    if (outOpen) {
      outIndex = static_cast<int>(count);
      fds[count++] = pollfd{started->out.get(), POLLIN, 0};
    }
    if (errOpen) {
      errIndex = static_cast<int>(count);
      fds[count++] = pollfd{started->err.get(), POLLIN, 0};
    }
    if (!waitStatus) {
      pidIndex = static_cast<int>(count);
      fds[count++] = pollfd{started->pidfd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errorResult(Error::fromErrno(errno, "poll"), std::move(output));
    }

    int failure = 0;
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      const auto got = readSome(started->out.get(), &output, failure);
      if (got == ReadOutcome::Failed) return errorResult(Error::fromErrno(failure, "read"), std::move(output));
      if (got == ReadOutcome::End) {
        outOpen = false;
        started->out.reset();
      }
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0) {
      if (readSome(started->err.get(), nullptr, failure) != ReadOutcome::More) {
        errOpen = false;  // a failed read of the discarded stream only ends it
        started->err.reset();
      }
    }
    if (pidIndex >= 0 && fds[pidIndex].revents != 0) {
      auto status = started->child.reap();
      if (!status) return errorResult(status.error(), std::move(output));
      waitStatus = *status;
      drainUntil = Clock::now() + options.drainAfterExit;
    }
  }

  const int status = *waitStatus;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return CommandResult{std::move(output), 0, Error()};
    return CommandResult{std::move(output), code, Error(fmt::format("exit status {}", code))};
  }
  if (WIFSIGNALED(status)) {
    return errorResult(Error("signal: " + signalDescription(WTERMSIG(status))), std::move(output));
  }
  return errorResult(Error(fmt::format("wait status {}", status)), std::move(output));
}

}  // namespace

CommandArg secretArg(std::string value) {
  CommandArg arg(std::move(value));
  arg.secret = true;
  return arg;
}

std::string maskSecrets(std::string_view text, const std::vector<CommandArg>& args) {
  std::string out(text);
  // Longer secrets first, so that one secret inside another is masked whole.
  std::vector<const std::string*> secrets;
  for (const auto& arg : args) {
    if (arg.secret && !arg.value.empty()) secrets.push_back(&arg.value);
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto* a, const auto* b) { return a->size() > b->size(); });
  for (const std::string* secret : secrets) {
    for (std::size_t at = out.find(*secret); at != std::string::npos; at = out.find(*secret, at + kSecretMask.size())) {
      out.replace(at, secret->size(), kSecretMask);
    }
  }
  return out;
}

std::string describeArgs(const std::vector<CommandArg>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& arg : args) shown.push_back(arg.secret ? std::string(kSecretMask) : arg.value);
  // A plain argument may hold a secret too ("--password=…").
  return maskSecrets(logger::list(shown), args);
}

Result<std::string> lookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv != nullptr ? pathEnv : "";
  // An empty PATH has no entries at all; an empty entry within one stands for
  // the current directory.
  while (!path.empty()) {
    const auto colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    const std::string candidate = cleanPath(fmt::format("{}/{}", entry.empty() ? "." : entry, program));
    if (isExecutableFile(candidate)) {
      if (!candidate.starts_with('/')) {
        return Error(fmt::format("exec: \"{}\": cannot run executable found relative to current directory", program));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
    if (path.empty()) path = ".";  // a trailing ":" is a last, empty entry
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

std::string signalDescription(int signal) {
  const char* text = ::sigdescr_np(signal);
  return text != nullptr ? lowerCaseDescription(text) : fmt::format("signal {}", signal);
}

CommandResult executeCommand(std::string_view program, const std::vector<CommandArg>& args,
                             const CommandOptions& options) {
  const std::string shown = describeArgs(args);
  logger::Trace("+executeCommand({}, {})", program, shown);
  CommandResult result = runCommand(program, args, options);
  result.loggedOutput = maskSecrets(result.output, args);
  if (result.error) {
    if (std::string masked = maskSecrets(result.error.text(), args); masked != result.error.text()) {
      result.error = Error(std::move(masked));
    }
  }
  logger::Trace("-executeCommand({}, {})", program, shown);
  return result;
}

pid_t runningCommandPid() noexcept { return gRunningChild.load(); }

void signalRunningCommand(int signal) noexcept {
  const pid_t pid = gRunningChild.load();
  if (pid > 0) (void)::kill(pid, signal);
}

}  // namespace qv6
