/*
 * Spawns a program whose output goes to two memory files and tracks it through pid_, which stays
 * positive until the child is reaped. The constructor prepares environment, arguments and signal
 * state before the spawn. A successful wait() reaps the child and sets pid_ to -1, after which
 * signal() and the destructor leave it alone. runProgram() chains these steps: wait, kill when the
 * time is up, wait again.
 */
#include "support/standin_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv6::testing {
namespace {

UniqueFd memoryFile(const char* name) {
  // Close-on-exec keeps this descriptor out of the child; the copies that dup2 puts on standard
  // output and error do not have the flag and stay open.
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buf[8192];
  for (off_t offset = 0;;) {
    // The child's descriptors share their file offset with this one. pread leaves that offset
    // alone, whereas read would move the place where the child's next output lands.
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

Program::Program(const std::string& exe, const std::vector<std::string>& args, const ProgramOptions& options)
    : out_(memoryFile("out")), err_(memoryFile("err")) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Comparing with the "=" included means that a key "PATH" replaces "PATH=/bin" but leaves
    // "PATH_X=1" in place.
    for (const auto& [key, value] : options.env) replaced = replaced || entry.starts_with(key + "=");
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& [key, value] : options.env) envStrings.push_back(key + "=" + value);

  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once envStrings is complete, since further growth could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_.get(), STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. The child therefore starts with nothing blocked
  // and with the default action for these three, whatever the test process has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number, so the message comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe + ": " + std::strerror(rc));
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Program::out() const { return readAll(out_.get()); }
std::string Program::err() const { return readAll(err_.get()); }

bool Program::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
  return eventually([&] { return err().find(text) != std::string::npos; }, limit);
}

void Program::signal(int sig) {
  // After the child is reaped pid_ is -1, and kill with -1 would address every process the caller
  // may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<ProgramRun> Program::wait(std::chrono::milliseconds limit) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so the poll goes on until the pid
  // itself comes back.
  bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  // The system may give a reaped pid to another process, so it is forgotten at once.
  pid_ = -1;
  ProgramRun run;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  // Read after the child has ended, so that its last output is included.
  run.out = out();
  run.err = err();
  return run;
}

ProgramRun runProgram(const std::string& exe, const std::vector<std::string>& args, const ProgramOptions& options) {
  Program program(exe, args, options);
  if (auto run = program.wait()) return *run;
  program.signal(SIGKILL);
  return *program.wait();
}

}  // namespace qv6::testing
