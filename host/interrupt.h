// SIGINT, SIGTERM, SIGHUP and SIGQUIT during a new installation.
//
// Once stopOnSignals() has run, such a signal is recorded and the external
// program in progress (if any) is sent SIGTERM; the copy engine and the
// service wait loop look at the record between chunks and polls, and the
// installation checks it after each step, so the run stops at the step it
// is in and rolls back as for a failed step. holdSignals() only records
// them: the rollback, a maintenance and a removal run each step to its end
// and then stop (stopIfSignalled), so no file is left half-written.
#pragma once

#include <csignal>
#include <string_view>

#include "base/error.h"

namespace qv6 {

// The signals that stop a run: SIGQUIT (Ctrl+backslash) is one like the others, so
// that it cannot end the run without its rollback and leave a child running.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void stopOnSignals();
void holdSignals();

// "interrupted by SIGTERM" when a signal was received while signals stop
// the run; empty otherwise (also while they are held).
Error interruption();

// For runs that hold signals (maintenance, removal), called after each
// step: when a signal was received, writes one console and one log line
// naming the step just ended ("Interrupted by SIGTERM after: <step>, setup
// stops") and returns true.
bool stopIfSignalled(std::string_view step);

// Blocks the stop signals on the calling thread for its lifetime;
// one that comes meanwhile is delivered when it ends. Threads started
// meanwhile keep the blocked mask, so such signals reach the thread that
// owns the run.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qv6
