// Terminal progress lines of the payload copies.
//
// A directory bar counts the entries of a folder tree as they are copied; a
// file bar counts the bytes of one file. Each bar is drawn once at 0 % when
// it is made, redrawn (with carriage returns, at most once per 65 ms) while
// it advances, and drawn one last time when its count reaches its maximum,
// followed by a line feed. Nothing draws in the background: every drawing
// happens inside add, changeMax or finish.
//
// The clock, the terminal width and the output are taken from a BarOutput so
// that tests draw deterministic lines; BarOutput::standard() is the steady
// clock, the width of the terminal on standard output and writeStdout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv6 {

struct BarOutput {
  using Clock = std::chrono::steady_clock;

  std::function<Clock::time_point()> now;
  // Columns of the terminal; asked on every drawing.
  std::function<int()> columns;
  std::function<void(std::string_view)> write;

  // The steady clock, the column count of the terminal on standard output
  // (80 when standard output is no terminal or reports no width) and
  // writeStdout.
  static BarOutput standard();
};

class ProgressBar {
 public:
  // A bar with maximum 1 that counts entries ("it"), described as
  // "[green]::[reset] Copying directory '<source>':"; drawn at once.
  static ProgressBar directoryBar(std::string_view source, BarOutput out = BarOutput::standard());

  // A bar with maximum `size` that counts bytes, described as
  // "[green]::[reset] Copying file '<source>':"; drawn at once. A bar of
  // size 0 is complete the moment it is made.
  static ProgressBar fileBar(std::string_view source, std::int64_t size, BarOutput out = BarOutput::standard());

  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ProgressBar(ProgressBar&&) = default;
  ProgressBar& operator=(ProgressBar&&) = default;
  ~ProgressBar() = default;

  // Advances by `n` (entries or bytes) and redraws when due.
  void add(std::int64_t n);

  [[nodiscard]] std::int64_t max() const { return max_; }

  // Sets a new maximum, then acts as add(0).
  void changeMax(std::int64_t newMax);

  // Brings the count to the maximum and draws the final line and the line
  // feed; does nothing on a finished bar.
  void finish();

  [[nodiscard]] bool finished() const { return finished_; }

 private:
  enum class Kind { Directory, File };
  using TimePoint = BarOutput::Clock::time_point;

  ProgressBar(Kind kind, std::string description, std::int64_t max, BarOutput out);
  void draw();
  [[nodiscard]] std::string line(TimePoint now) const;

  Kind kind_;
  std::string description_;
  BarOutput out_;

  std::int64_t max_;
  std::int64_t count_ = 0;
  double amount_ = 0;  // the sum of all advances
  int percent_ = 0;
  int lastPercent_ = 0;

  bool drawn_ = false;  // something was drawn before
  TimePoint start_{};
  TimePoint lastShown_{};
  std::size_t widest_ = 0;
  bool finished_ = false;

  // Rate samples: taken every half second from the first advance on; the
  // ten newest are kept.
  bool sampling_ = false;
  TimePoint sampleStart_{};
  double sinceSample_ = 0;
  std::vector<double> samples_;
};

// A byte count in decimal units as number and unit: " 5 B", "1.5 kB",
// "85 MB".
std::string humanBytes(double value);

// Whole seconds as hours, minutes and seconds without leading zero units:
// "0s", "42s", "1m5s", "1h0m0s".
std::string durationText(std::int64_t seconds);

// Terminal cells that `text` takes, carriage returns and colour sequences
// not counted.
std::size_t displayWidth(std::string_view text);

}  // namespace qv6
