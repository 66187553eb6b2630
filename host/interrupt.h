// SIGINT, SIGTERM, SIGHUP and SIGQUIT during a new installation.
//
// Once stopOnSignals() has run, such a signal is recorded and the external
// program in progress (if any) is sent SIGTERM; the copy engine and the
// service wait loop look at the record between chunks and polls, and the
// installation checks it after each step, so the run stops at the step it
// is in and rolls back as for a failed step. holdSignals() only records
// them: the rollback, a maintenance and a removal run each step to its end
// and then stop (the flows look at pendingSignal() after each step), so no
// file is left half-written.
#pragma once

#include <csignal>
#include <string>

#include "base/error.h"

namespace qv6 {

// The signals that stop a run: SIGQUIT (Ctrl+backslash) is one like the others, so
// that it cannot end the run without its rollback and leave a child running.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void stopOnSignals();
void holdSignals();

// The first signal received, 0 when none (also while signals are held).
int pendingSignal() noexcept;

// "interrupted by SIGTERM" when a signal was received while signals stop
// the run; empty otherwise (also while they are held).
Error interruption();

// "SIGTERM", or the number for a signal without a name.
std::string signalName(int signal);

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
