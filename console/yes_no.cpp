#include "console/yes_no.h"

#include <cerrno>
#include <optional>
#include <fcntl.h>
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

// One key press, or nothing when the terminal cannot be used.
std::optional<char> readKey() {
  auto tty = openFile("/dev/tty", O_RDWR | O_NOCTTY);
  if (!tty) return std::nullopt;
  RawMode raw(tty->get());
  if (!raw.active()) return std::nullopt;
  char key = 0;
  ssize_t n;
  do {
    n = ::read(tty->get(), &key, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return key;
}

}  // namespace

bool yesNo(std::string_view question) {
  console::printStyled(console::Style::Bold, "{} [y/N] ", question);
  std::optional<char> key = readKey();
  writeStdout("\n");
  return key && (*key == 'y' || *key == 'Y');
}

}  // namespace qv6
