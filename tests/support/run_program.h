// Runs a program for a test and waits for it.
#pragma once

#include <string>
#include <vector>

namespace qv6::testing {

struct RunOptions {
  std::string cwd;               // empty: the test's own
  std::vector<std::string> env;  // "NAME=value"; empty: the test's environment
  std::string stdinPath;         // empty: /dev/null
};

// Starts argv[0] (a path, not searched in PATH) with `argv` and returns its
// exit status, or -1 when it could not start or did not exit normally.
int runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace qv6::testing
