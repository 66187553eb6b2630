// Progress-bar output collected in memory, with a clock that stands still
// unless a test moves it (so only the first and the final drawing of a bar
// appear, and every line is reproducible).
#pragma once

#include <chrono>
#include <string>

#include "console/progress_bar.h"

namespace qv6::testing {

struct BarCapture {
  BarOutput::Clock::time_point now{std::chrono::seconds(1000)};
  int columns = 80;
  std::string written;

  BarOutput output() {
    return BarOutput{[this] { return now; }, [this] { return columns; },
                     [this](std::string_view text) { written += text; }};
  }

  // Bars finished so far: each ends with one line feed.
  [[nodiscard]] int finishedBars() const {
    int n = 0;
    for (char c : written) n += c == '\n' ? 1 : 0;
    return n;
  }
};

}  // namespace qv6::testing
