/*
 * Plays a table of steps in order, sending each row's texts to the log, the run journal and the
 * console around its action. An action's error goes through showFatal or showWarning, and the
 * row's OnFailure decides whether the loop goes on. The logger's step label is shared state, set
 * before each row and cleared after it.
 */
#include "flows/steps.h"

#include <fmt/format.h>

#include "base/exit_status.h"
#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

void open(const Step& step) {
  switch (step.form) {
    case Opening::None: break;
    case Opening::Inline: console::printf("{} {} ", console::kStep, step.opening); break;
    case Opening::Line: console::printLine({console::kStep, step.opening}); break;
  }
}

// Serves Failing rows as well as Fatal ones, so a hint is evaluated for both. A row with
// Opening::None left no console line to close, hence no ERROR.
void showFatal(const Step& step, const Error& err) {
  if (step.form != Opening::None) console::printLine({console::kError});
  if (step.reasonLine) {
    console::printLine({console::kDetail, step.failure});
    console::printLine({"<red>!!</> Reason:", err.text()});
  } else {
    console::printLine({fmt::format("{} {}:", console::kDetail, step.failure), err.text()});
  }
  if (!step.advice.empty()) console::printLine({console::kDetail, step.advice});
  if (step.hint) {
    if (const std::string hint = step.hint(); !hint.empty()) {
      logger::Error("{}", hint);
      console::printLine({console::kDetail, hint});
    }
  }
}

void showWarning(const Step& step, const Error& err) {
  console::printLine({console::kWarning});
  console::printLine({fmt::format("{} {}:", console::kWarningDetail, step.failure), err.text()});
}

}  // namespace

int runSteps(Run& run, const std::vector<Step>& steps, const StepPolicy& policy) {
  for (const Step& step : steps) {
    // The step every log entry names in the system journal while it runs.
    logger::setStep(step.journal.empty() ? step.log : step.journal);
    // Recorded before the action, so that a run cut off during it leaves this step's name in the
    // journal.
    if (!step.journal.empty()) run.journal.record(step.journal);
    if (!step.log.empty()) logger::Info("{}", step.log);
    open(step);
    Error err = step.action();
    const bool fatal = step.onFailure == OnFailure::Fatal;
    // Asked only when the action succeeded, so its own error is never replaced by the
    // interruption.
    if (!err && fatal && policy.signalFailsStep) err = run.system.interruption();
    if (err) {
      if (!step.actionLogsFailure) logger::Error("{}: {}", step.failure, err.text());
      if (fatal) {
        showFatal(step, err);
        // Runs before the label is cleared, so what it logs still falls under the failed step
        // unless it sets another.
        if (policy.onFatal) policy.onFatal(step, err);
        logger::setStep({});
        return kExitFailure;
      }
      if (step.onFailure == OnFailure::Failing) {
        showFatal(step, err);
      } else {
        showWarning(step, err);
      }
    } else {
      if (!step.success.empty()) logger::Info("{}", step.success);
      if (!step.closing.empty()) console::printLine({step.closing});
    }
    logger::setStep({});
    // Also asked after Warning and Failing rows and after the last row, where a stop still returns
    // kExitFailure.
    if (policy.afterStep && policy.afterStep(step)) return kExitFailure;
  }
  return kExitSuccess;
}

bool stopIfSignalled(System& system, std::string_view step) {
  const int signal = system.pendingSignal();
  if (signal == 0) return false;
  const std::string text = fmt::format("Interrupted by {} after: {}, setup stops", signalName(signal), step);
  logger::Error("{}", text);
  console::printLine({console::kStop, text});
  return true;
}

}  // namespace qv6
