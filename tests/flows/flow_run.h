// Runs one flow against a recording host and keeps what the operator saw:
// the exit status and the console lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "flows/console_capture.h"
#include "flows/fake_system.h"
#include "flows/journal_records.h"
#include "flows/steps.h"

namespace qv6::testing {

struct FlowOutcome {
  int status = -1;
  std::vector<std::string> console;
};

// `flow` is called with the run (the fake host, `settings` and a journal
// on that host) and returns the exit status.
template <typename Flow>
FlowOutcome runFlow(FakeSystem& sys, const RunSettings& settings, Flow&& flow) {
  RunJournal journal(sys);
  Run run{sys, settings, journal};
  ConsoleCapture console;
  const int status = std::forward<Flow>(flow)(run);
  return {status, console.lines()};
}

}  // namespace qv6::testing
