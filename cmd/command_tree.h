// The command tree of qv6-setup: the root, `install` and `uninstall` with
// their flags, plus the parser's usual `help` and `completion` commands.
#pragma once

#include <span>
#include <string>

namespace qv6 {

// What the actions of the tree do; the entry point passes the drivers, tests
// pass recorders.
struct CommandActions {
  int (*doInstall)() = nullptr;
  int (*doUninstall)() = nullptr;
  int (*doStatus)() = nullptr;
  int (*doVerify)() = nullptr;
  int (*doHistory)() = nullptr;
  int (*doInstallPlan)() = nullptr;    // install --plan
  int (*doUninstallPlan)() = nullptr;  // uninstall --plan
  int (*doRollback)() = nullptr;
};

// Runs the tree on the process arguments (without the program name): parses
// them, publishes the settings store, then runs the chosen action. Returns
// the exit status: 1 on a parse error (the parser's report is on standard
// error), 0 for help, otherwise the action's status.
int Execute(std::span<const std::string> args, const CommandActions& actions);

// The `--version` / `version` line: "qv6-setup <version> (linux-amd64)".
std::string versionLine();

// `version --json`: {"version", "platform", "signing_key"}, the last the
// fingerprint of the key in the program's trust block.
std::string versionJson();

// The manual page qv6-setup(8) in roff, generated from the command tree:
// every command with its flags and their help texts, the environment, the
// exit statuses and the files.
std::string manualPage();

}  // namespace qv6
