// Shell completion scripts generated from the command tree.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace qv6 {

enum class Shell { Bash, Zsh, Fish };

// The completion script for `shell`: completes the root's commands and, after
// a command, that command's flags (a flag that takes a value completes file
// names).
std::string completionScript(const CLI::App& root, Shell shell);

// Adds the `completion` command with one sub-command per shell.
CLI::App* addCompletionCommand(CLI::App& root);

// The script of the shell named on the command line after `completion`;
// nothing when no shell was named.
std::optional<std::string> completionScriptRequested(const CLI::App& root, const CLI::App& completion);

}  // namespace qv6
