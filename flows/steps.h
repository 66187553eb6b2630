// A sequence as a table of steps, and the one runner that plays every row
// the same way: the run journal's record, the Info line, the console's
// opening text, the action, then either the failure's lines or the success
// line and DONE. A sequence is thus read from its table, in order, with the
// texts of each step on its row; what does not fit a row (a branch, a loop
// over workers) stays code beside the table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "console/console.h"
#include "flows/journal_records.h"
#include "flows/system.h"

namespace qv6 {

// What every step of a run reaches: the host, the settings, the journal.
struct Run {
  System& system;
  const RunSettings& settings;
  RunJournal& journal;
  // The signing key the record pins once the run has succeeded (set by the
  // install driver before anything changes; none in a removal).
  std::optional<KeyPin> keyPin = std::nullopt;
};

// How a step opens on the console.
enum class Opening {
  None,    // nothing: the step has no console line of its own
  Inline,  // "<green>::</> text " without line end, closed on the same line
  Line,    // "<green>::</> text" as a whole line (progress bars follow it)
};

// What a failed step does to the sequence.
enum class OnFailure {
  Fatal,    // Error line, ERROR, the "!!" lines, then the sequence stops
  Warning,  // Error line, WARNING and a yellow "!!" line; the sequence goes on
  // Error line, ERROR and the "!!" lines as for Fatal, but nothing is undone
  // and the sequence goes on; the caller, which sees the action's error,
  // ends the run with exit status 1 (the installation stays in place).
  Failing,
};

struct Step {
  std::string journal;  // the step recorded in the run journal first; empty: none
  std::string log;      // the Info line as the step begins; empty: none
  std::string opening;  // the console's opening text
  Opening form = Opening::Inline;
  // The failure: logged at Error as "<failure>: <error>" and shown as
  // "!! <failure>: <error>", or, with `reasonLine`, as "!! <failure>" and
  // "!! Reason: <error>"; `advice` adds a last "!!" line.
  std::string failure;
  OnFailure onFailure = OnFailure::Fatal;
  bool reasonLine = false;
  std::string advice;
  // On a fatal failure, after `advice`: a further "!!" line when it returns
  // a text (what the host shows about the failure, and the way out).
  std::function<std::string()> hint;
  bool actionLogsFailure = false;  // the action writes the failure's log line itself
  std::string success;             // the Info line after success; empty: none
  std::string closing = std::string(console::kDone);  // printed as a line after success; empty: none
  std::function<Error()> action;
};

struct StepPolicy {
  // A new installation: a signal that came during a fatal step fails it,
  // also when its action succeeded.
  bool signalFailsStep = false;
  // After the lines of a fatal failure (the rollback of a new installation),
  // with the step that failed and its error.
  std::function<void(const Step&, const Error&)> onFatal;
  // After each step that did not fail fatally: true stops the sequence with
  // exit status 1 (a maintenance stops on a signal held during the step).
  std::function<bool(const Step&)> afterStep;
};

// Runs `steps` in order. Returns 0 when every step ran (warnings included),
// 1 after the first fatal failure or a stop asked by `afterStep`.
int runSteps(Run& run, const std::vector<Step>& steps, const StepPolicy& policy);

// For runs that hold signals (maintenance, removal), after a step: when a
// signal was received, one console and one Error log line naming the step
// just ended ("Interrupted by SIGTERM after: <step>, setup stops"), and
// true.
bool stopIfSignalled(System& system, std::string_view step);

}  // namespace qv6
