// qv6-wrk: stand-in for the product's worker.
//
//   qv6-wrk [run]
//       Writes a line to standard error at start and every 5 seconds, and
//       ends with exit status 0 on SIGTERM or SIGINT.
//
// Any other argument: a usage message and exit status 2. Test control:
// standins/control.h (command name "run").
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "standins/control.h"

namespace {

constexpr const char* kProgram = "qv6-wrk";
constexpr long kIntervalSeconds = 5;

void say(const std::string& text) { (void)qv6::writeAll(STDERR_FILENO, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc < 2 ? "run" : argv[1];
  if (auto code = qv6::standin::enterCall(kProgram, command, argc, argv)) return *code;
  if (argc > 2 || command != "run") {
    say(fmt::format("usage: {} [run]\n", kProgram));
    return 2;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    say(fmt::format("{}: sigprocmask: {}\n", kProgram, qv6::errnoText(errno)));
    return 1;
  }
  say(fmt::format("{}: worker started (pid {})\n", kProgram, ::getpid()));
  const timespec interval{kIntervalSeconds, 0};
  for (unsigned long round = 1;; ++round) {
    int sig = sigtimedwait(&stopSignals, nullptr, &interval);
    if (sig == SIGTERM || sig == SIGINT) {
      say(fmt::format("{}: {} received, stopping\n", kProgram, sig == SIGTERM ? "SIGTERM" : "SIGINT"));
      return 0;
    }
    if (sig < 0 && errno != EAGAIN && errno != EINTR) {
      say(fmt::format("{}: sigtimedwait: {}\n", kProgram, qv6::errnoText(errno)));
      return 1;
    }
    if (sig < 0 && errno == EAGAIN) say(fmt::format("{}: working (round {})\n", kProgram, round));
  }
}
