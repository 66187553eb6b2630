// Captures what the program writes to standard output (the console lines)
// while it lives. The test program never takes the colour decision
// (console::initColour), so the lines come without colour, as the operator
// reads them with NO_COLOR.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv6::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    std::fflush(stdout);
    file_ = ::memfd_create("console", MFD_CLOEXEC);
    saved_ = ::dup(STDOUT_FILENO);
    (void)::dup2(file_, STDOUT_FILENO);
  }
  ~ConsoleCapture() {
    (void)lines();
    ::close(file_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Ends the capture (standard output is the test's again) and returns the
  // lines written, the last one without its line end when it had none.
  std::vector<std::string> lines() {
    if (saved_ >= 0) {
      (void)::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::string text;
      char buffer[4096];
      ssize_t n;
      off_t offset = 0;
      while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
      }
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines_.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
    return lines_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::vector<std::string> lines_;
};

}  // namespace qv6::testing
