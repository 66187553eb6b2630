/*
 * Starts a program with posix_spawn and blocks until it ends, folding a failed start, a failed
 * wait and death by signal into -1. Output is not redirected and goes where the test's own goes.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace qv6::testing {

int runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  // The pointers refer into the strings of `items`, which must outlive the spawn; the null ends
  // the list as argv and envp require.
  auto pointers = [](const std::vector<std::string>& items) {
    std::vector<char*> out;
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> args = pointers(argv);
  std::vector<char*> env = pointers(options.env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
  // File actions run in the order they are added, so a relative stdinPath is resolved before the
  // change to `cwd`.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), options.env.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv6::testing
