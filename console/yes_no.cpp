#include "console/yes_no.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/stdout.h"
#include "base/unique_fd.h"
#include "console/console.h"

namespace qv6 {
namespace {

// Puts a terminal into raw mode for its lifetime.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() {
    if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

volatile std::sig_atomic_t gSignal = 0;

void onSignal(int signal) { gSignal = signal; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While the key is awaited, SIGINT, SIGTERM, SIGHUP and SIGQUIT (the stop
// signals of a run) are caught so that the terminal's settings are restored
// before such a signal ends the process; the actions that were in place come
// back afterwards. A signal that was ignored stays ignored.
class CatchStopSignals {
 public:
  CatchStopSignals() {
    gSignal = 0;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait for the key ends
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      (void)::sigaction(kStopSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) (void)::sigaction(kStopSignals[i], &action, nullptr);
    }
  }
  ~CatchStopSignals() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) (void)::sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  CatchStopSignals(const CatchStopSignals&) = delete;
  CatchStopSignals& operator=(const CatchStopSignals&) = delete;

 private:
  struct sigaction previous_[std::size(kStopSignals)] {};
};

// One key press, or nothing when the terminal cannot be used or a stop
// signal came (gSignal then names it).
std::optional<char> readKey() {
  auto tty = openFile("/dev/tty", O_RDWR | O_NOCTTY);
  if (!tty) return std::nullopt;
  CatchStopSignals catching;
  RawMode raw(tty->get());
  if (!raw.active()) return std::nullopt;
  char key = 0;
  while (gSignal == 0) {
    // Short polls: a signal that lands just before a blocking read would
    // otherwise wait for the next key.
    pollfd ready{tty->get(), POLLIN, 0};
    int r = ::poll(&ready, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) continue;
    ssize_t n = ::read(tty->get(), &key, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

}  // namespace

bool yesNo(std::string_view question) {
  console::printStyled(console::Style::Bold, "{} [y/N] ", question);
  std::optional<char> key = readKey();
  writeStdout("\n");
  if (const int signal = gSignal; signal != 0) {
    // The terminal is back in its own mode and nothing has changed yet: the
    // signal now takes its action as it would have without the question.
    (void)::raise(signal);
    return false;
  }
  return key && (*key == 'y' || *key == 'Y');
}

}  // namespace qv6
