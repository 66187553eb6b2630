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
//
// Besides the terminal lines, a bar can report in two quieter ways for
// output that is read as a log (a pipe, a CI job, a configuration tool):
// one plain line when its copy ends, or nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv6 {

// How the bars report.
//   Bar:   terminal lines, redrawn with carriage returns, with colour
//          codes (the default).
//   Plain: one line per bar when its copy ends, with the name, the size and
//          the time it took: ":: Copied file 'marlod': 52 MB in 1.2s",
//          ":: Copied directory 'roots': 2251 entries in 0.4s". No escape
//          code, no carriage return.
//   None:  nothing.
enum class ProgressMode { Bar, Plain, None };

// The mode a word names: "bar", "plain" or "none"; nullopt for any other.
std::optional<ProgressMode> progressModeFromWord(std::string_view word);

// The mode of a run: the --progress word when one was given, otherwise the
// word of QV6SETUP_PROGRESS (`variable`, nullptr when unset) when it names a
// mode, otherwise Bar. A variable that names no mode is not used: its value
// is returned in `ignored`, for the caller to report. An empty variable
// counts as unset.
struct ProgressChoice {
  ProgressMode mode = ProgressMode::Bar;
  std::optional<std::string> ignored;
};
ProgressChoice chooseProgressMode(std::string_view flagWord, const char* variable);

// The process's mode, which BarOutput::standard() hands to the bars; Bar
// until it is set. Set once, before any copy starts.
void setProgressMode(ProgressMode mode);
ProgressMode progressMode();

struct BarOutput {
  using Clock = std::chrono::steady_clock;

  std::function<Clock::time_point()> now;
  // Columns of the terminal; asked on every drawing.
  std::function<int()> columns;
  std::function<void(std::string_view)> write;
  ProgressMode mode = ProgressMode::Bar;

  // The steady clock, the column count of the terminal on standard output
  // (80 when standard output is no terminal or reports no width),
  // writeStdout and the process's progress mode.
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

  // The copy ended before its end (it failed): the plain line of this bar
  // then says where it stopped instead of that it copied. Called before
  // finish; the terminal lines do not change.
  void stop() { stopped_ = true; }

  [[nodiscard]] bool finished() const { return finished_; }

 private:
  enum class Kind { Directory, File };
  using TimePoint = BarOutput::Clock::time_point;

  ProgressBar(Kind kind, std::string_view source, std::string description, std::int64_t max, BarOutput out);
  void draw();
  void drawQuietly();
  [[nodiscard]] std::string line(TimePoint now) const;
  [[nodiscard]] std::string plainLine(TimePoint now) const;

  Kind kind_;
  std::string source_;
  std::string description_;
  BarOutput out_;

  std::int64_t max_;
  std::int64_t count_ = 0;
  double amount_ = 0;  // the sum of all advances
  double counted_ = 0;  // the same without what finish brings in
  bool stopped_ = false;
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
