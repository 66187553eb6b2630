// The external command runner: the one place where the setup program starts
// another program.
//
// A program runs without a shell, under a deadline, with standard input from
// the null device; its standard output is collected while it runs and handed
// back, its standard error is drained and thrown away. The runner decides
// nothing about success beyond the exit status; callers turn the result into
// log and console lines.
//
// Design notes:
// - posix_spawn, never fork+exec by hand and never a shell: a file that is
//   not a valid executable fails with the system's reason ("exec format
//   error") instead of being handed to /bin/sh.
// - The wait is event driven: the two pipes and a pidfd of the child are
//   polled against a steady-clock deadline. At the deadline the direct child
//   gets SIGKILL (nothing it started itself is signalled) and is reaped.
// - Processes started by the child may keep the output pipe open after the
//   child has ended. The runner reads on for at most `drainAfterExit`
//   (2 seconds by default) after the child's end, then returns what it has.
//   The call thus lasts at most deadline + drainAfterExit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace qv6 {

// One argument of a command. Arguments marked secret reach the program
// unchanged; only the runner's log lines show kSecretMask in their place.
struct CommandArg {
  CommandArg(std::string text) : value(std::move(text)) {}  // NOLINT: implicit by design
  CommandArg(const char* text) : value(text) {}             // NOLINT: implicit by design
  CommandArg(std::string_view text) : value(text) {}        // NOLINT: implicit by design

  std::string value;
  bool secret = false;
};

// An argument whose value must never reach the log (a password).
CommandArg secretArg(std::string value);

inline constexpr std::string_view kSecretMask = "********";

struct CommandResult {
  std::string output;   // standard output, also what was written before a kill
  int exitStatus = -1;  // 0..255, or -1 when the program did not run to its end
  Error error;          // present exactly when exitStatus != 0; secrets masked
  // The output as a log line may show it: every secret argument's value,
  // wherever it occurs (also inside a longer text), replaced by kSecretMask.
  std::string loggedOutput;
};

// `text` with every occurrence of a secret argument's value replaced by
// kSecretMask (empty values are not secrets of any text).
std::string maskSecrets(std::string_view text, const std::vector<CommandArg>& args);

// Environment variables of the setup program that no program it runs
// inherits: the database password travels only as an argument.
inline constexpr std::string_view kWithheldVariables[] = {"QV6SETUP_DBPASS"};

struct CommandOptions {
  // Time from the call to the SIGKILL of a program still running.
  std::chrono::milliseconds deadline{std::chrono::seconds(90)};
  // How long output is still read after the program's end while processes it
  // left behind hold the output pipe open.
  std::chrono::milliseconds drainAfterExit{std::chrono::seconds(2)};
};

// Runs `program` with `args` to its end and returns its output, exit status
// and error (see CommandResult). A program text containing "/" is used as it
// is; a bare name is looked up in PATH. The program runs in the directory
// part of the program text ("." for a bare name) with the caller's
// environment less kWithheldVariables. Error texts: "exit status N", "signal: killed" (deadline) or
// "signal: <name>"; start failures name the operation, the path and the
// system's reason ("fork/exec /x/y: permission denied", "chdir /x: no such
// file or directory", `exec: "x": executable file not found in $PATH`).
CommandResult executeCommand(std::string_view program, const std::vector<CommandArg>& args,
                             const CommandOptions& options = {});

// The argument list as the log shows it, secrets masked: "[is-active x]".
std::string describeArgs(const std::vector<CommandArg>& args);

// Resolves a program text to the path that is started (see executeCommand).
Result<std::string> lookPath(std::string_view program);

// The conventional lower-case description of a signal ("terminated",
// "segmentation fault"); "signal N" for a number without one.
std::string signalDescription(int signal);

// Hooks for interrupting a running command (for a SIGINT/SIGTERM handler).
// The pid of the child of the call in progress, 0 when none. It is cleared
// before the child is reaped, so it never names a recycled process id.
pid_t runningCommandPid() noexcept;
// Sends `signal` to the child of the call in progress, if any; async-signal
// safe, meant for a signal handler on the thread that runs the command.
void signalRunningCommand(int signal) noexcept;

}  // namespace qv6
