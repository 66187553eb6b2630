/*
 * Records the first stop signal in an atomic that the run polls, and in stop mode also passes
 * SIGTERM to the running command. Both modes share one handler and differ only in gStop. The
 * record is never cleared, so a signal that came while held is reported by interruption() once
 * stop mode is on.
 */
#include "host/interrupt.h"

#include <fmt/format.h>
#include <string.h>

#include <atomic>
#include <csignal>
#include <string>

#include "host/command_runner.h"

namespace qv6 {
namespace {

std::atomic<int> gSignal{0};
std::atomic<bool> gStop{false};

void onSignal(int signal) {
  int none = 0;
  // Succeeds only while the record is 0: SIGINT followed by SIGTERM leaves SIGINT.
  gSignal.compare_exchange_strong(none, signal);
  if (gStop.load()) signalRunningCommand(SIGTERM);
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) (void)::sigaction(signal, &action, nullptr);
}

}  // namespace

void stopOnSignals() {
  // Set before the handlers are installed, so the first signal they catch already sees the right
  // mode.
  gStop = true;
  installHandlers();
}

void holdSignals() {
  gStop = false;
  installHandlers();
}

int pendingSignal() noexcept { return gSignal.load(); }

std::string signalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? fmt::format("SIG{}", name) : std::to_string(signal);
}

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int signal : kStopSignals) sigaddset(&stop, signal);
  pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

Error interruption() {
  const int signal = gSignal.load();
  if (signal == 0 || !gStop.load()) return {};
  return Error(fmt::format("interrupted by {}", signalName(signal)));
}

}  // namespace qv6
