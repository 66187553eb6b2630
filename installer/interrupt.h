// SIGINT, SIGTERM and SIGHUP during a new installation.
//
// Once stopOnSignals() has run, such a signal is recorded and the external
// program in progress (if any) is sent SIGTERM; the copy engine and the
// service wait loop look at the record between chunks and polls, and the
// installation checks it after each step, so the run stops at the step it
// is in and rolls back as for a failed step. holdSignals() keeps recording
// further signals without ending anything, for the rollback itself.
#pragma once

#include "base/error.h"

namespace qv6 {

void stopOnSignals();
void holdSignals();

// The first signal received, 0 when none.
int pendingSignal() noexcept;

// "interrupted by SIGTERM" when a signal was received; empty otherwise.
Error interruption();

}  // namespace qv6
