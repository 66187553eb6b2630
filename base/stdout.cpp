/*
 * Sends text to the standard descriptors through writeAll, with gReported limiting the reports of
 * failed writeStdout calls to one per process.
 */
#include "base/stdout.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "base/unique_fd.h"

namespace qv6 {
namespace {

std::function<void(const Error&)>& failureHandler() {
  static std::function<void(const Error&)> handler;
  return handler;
}
std::atomic<bool> gReported{false};

}  // namespace

void writeStdout(std::string_view text) {
  Error err = writeAll(STDOUT_FILENO, text.data(), text.size());
  // exchange returns the old value, so of several threads failing together just one reaches the
  // handler. The flag is set even when no handler is installed.
  if (!err || gReported.exchange(true)) return;
  if (const auto& handler = failureHandler()) handler(err);
}

void writeStdoutForLog(std::string_view text) { (void)writeAll(STDOUT_FILENO, text.data(), text.size()); }

void writeStderr(std::string_view text) { (void)writeAll(STDERR_FILENO, text.data(), text.size()); }

void setStdoutFailureHandler(std::function<void(const Error&)> handler) { failureHandler() = std::move(handler); }

}  // namespace qv6
