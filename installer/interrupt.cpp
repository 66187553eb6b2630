/*
 * Records the first of three termination signals in an atomic that ordinary code polls. A second
 * atomic selects whether the handler also sends SIGTERM to the running command.
 */
#include "installer/interrupt.h"

#include <fmt/format.h>
#include <string.h>

#include <atomic>
#include <csignal>

#include "installer/command_runner.h"

namespace qv6 {
namespace {

std::atomic<int> gSignal{0};
std::atomic<bool> gStop{false};

void onSignal(int signal) {
  int none = 0;
  // Only a stored 0 is replaced, so SIGINT followed by SIGTERM stays SIGINT.
  gSignal.compare_exchange_strong(none, signal);
  if (gStop.load()) signalRunningCommand(SIGTERM);
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(signal, &action, nullptr);
}

}  // namespace

void stopOnSignals() {
  // Set before the handlers go in, so the first signal already sees the mode.
  gStop = true;
  installHandlers();
}

void holdSignals() {
  gStop = false;
  installHandlers();
}

int pendingSignal() noexcept { return gSignal.load(); }

Error interruption() {
  const int signal = gSignal.load();
  if (signal == 0) return {};
  // Gives "TERM" without the prefix, or null for an unknown number.
  const char* name = ::sigabbrev_np(signal);
  return Error(fmt::format("interrupted by SIG{}", name != nullptr ? name : std::to_string(signal)));
}

}  // namespace qv6
