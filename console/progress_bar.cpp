/*
 * Follows the advance of a copy and reports it as a redrawn terminal line, as one closing line or
 * not at all. The factories draw at once; after that, changeMax and finish adjust the state and go
 * through add, which updates the count, the rate samples and the percentage and calls draw when a
 * redraw may be due. The drawing that finds the count at its maximum marks the bar finished, and
 * later drawings return at once. The free functions at the end format sizes and times and measure
 * text for these lines.
 */
#include "console/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/stdout.h"
#include "console/colour_tags.h"

namespace qv6 {
namespace {

using namespace std::chrono_literals;

constexpr auto kThrottle = 65ms;
constexpr std::size_t kKeptSamples = 10;

constexpr std::string_view kFilled = "[green]=[reset]";
constexpr std::string_view kHead = "[green]>[reset]";
constexpr std::string_view kEmpty = " ";
constexpr std::string_view kBarStart = "[";
constexpr std::string_view kBarEnd = "]";

double seconds(BarOutput::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string repeat(std::string_view cell, std::int64_t times) {
  std::string out;
  if (times <= 0) return out;
  out.reserve(cell.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i) out += cell;
  return out;
}

// Whole seconds of a non-negative real, cut, kept within the int64 range.
std::int64_t wholeSeconds(double value) {
  // The negated comparison also sends NaN to 0.
  if (!(value > 0)) return 0;
  // The limit lies just below 2^63 (about 9.22e18); casting a double outside the int64 range would
  // be undefined behaviour.
  if (value >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Picks the first unit in which the rate exceeds 1: 0.5 per second prints as "30 it/min", while
// 0.01 is only 0.6 per minute and prints as "36 it/hr".
std::string itemRate(double rate) {
  if (rate > 1) return fmt::format("{:.0f} it/s", rate);
  if (60 * rate > 1) return fmt::format("{:.0f} it/min", 60 * rate);
  return fmt::format("{:.0f} it/hr", 3600 * rate);
}

// Cells of one code point: 0 for combining marks, 2 for East Asian wide
// and full-width characters, 1 otherwise.
int cellsOf(char32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F)) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

std::atomic<ProgressMode> g_progressMode{ProgressMode::Bar};

}  // namespace

std::optional<ProgressMode> progressModeFromWord(std::string_view word) {
  if (word == "bar") return ProgressMode::Bar;
  if (word == "plain") return ProgressMode::Plain;
  if (word == "none") return ProgressMode::None;
  return std::nullopt;
}

ProgressChoice chooseProgressMode(std::string_view flagWord, const char* variable) {
  // A flag word that names no mode falls through to the variable and is not reported in `ignored`.
  if (auto mode = progressModeFromWord(flagWord)) return {*mode, std::nullopt};
  if (variable == nullptr || *variable == '\0') return {};
  if (auto mode = progressModeFromWord(variable)) return {*mode, std::nullopt};
  return {ProgressMode::Bar, std::string(variable)};
}

void setProgressMode(ProgressMode mode) { g_progressMode.store(mode); }

ProgressMode progressMode() { return g_progressMode.load(); }

BarOutput BarOutput::standard() {
  BarOutput out;
  out.now = [] { return Clock::now(); };
  out.columns = [] {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return static_cast<int>(size.ws_col);
  };
  out.write = [](std::string_view text) { writeStdout(text); };
  out.mode = progressMode();
  return out;
}

ProgressBar::ProgressBar(Kind kind, std::string_view source, std::string description, std::int64_t max,
                         BarOutput out)
    : kind_(kind), source_(source), description_(std::move(description)), out_(std::move(out)), max_(max) {}

ProgressBar ProgressBar::directoryBar(std::string_view source, BarOutput out) {
  // Maximum 1 keeps the new bar below its end, so the drawing that follows does not finish it.
  ProgressBar bar(Kind::Directory, source, fmt::format("[green]::[reset] Copying directory '{}':", source), 1,
                  std::move(out));
  bar.draw();
  return bar;
}

ProgressBar ProgressBar::fileBar(std::string_view source, std::int64_t size, BarOutput out) {
  ProgressBar bar(Kind::File, source, fmt::format("[green]::[reset] Copying file '{}':", source), size,
                  std::move(out));
  bar.draw();
  return bar;
}

void ProgressBar::add(std::int64_t n) {
  // The last step may overshoot, as 8 + 5 against a maximum of 10, so completion is tested with >=
  // and not with equality.
  if (count_ < max_) count_ += n;
  amount_ += static_cast<double>(n);
  counted_ += static_cast<double>(n);

  const TimePoint now = out_.now();
  // The first call only opens the sampling window; its n goes into the first sample.
  if (!sampling_) {
    sampling_ = true;
    sampleStart_ = now;
  }
  sinceSample_ += static_cast<double>(n);
  if (const double elapsed = seconds(now - sampleStart_); elapsed > 0.5) {
    // Divides by the time that really passed, not by the half second: 30 units in 0.6 s give 50
    // per second.
    samples_.push_back(sinceSample_ / elapsed);
    if (samples_.size() > kKeptSamples) samples_.erase(samples_.begin());
    sampleStart_ = now;
    sinceSample_ = 0;
  }

  // Avoids a division by zero for empty files.
  if (max_ <= 0) {
    percent_ = 0;
  } else if (count_ <= std::numeric_limits<std::int64_t>::max() / 100) {
    // Integer division cuts, so 199 of 200 is still 99 % and 100 is not shown early.
    percent_ = static_cast<int>(count_ * 100 / max_);
  } else {
    // Beyond a hundredth of the int64 range, count_ * 100 would overflow, so the product is formed
    // in floating point.
    percent_ = static_cast<int>(static_cast<long double>(count_) * 100 / static_cast<long double>(max_));
  }
  const bool changed = percent_ != lastPercent_;
  lastPercent_ = percent_;

  // A file bar asks for a drawing only when its whole percentage changes, a directory bar on every
  // call because its line shows the count itself. The throttle in draw still applies to both.
  if (kind_ == Kind::Directory || (changed && percent_ > 0)) draw();
}

void ProgressBar::changeMax(std::int64_t newMax) {
  max_ = newMax;
  // Recomputes the percentage, which may fall: 50 of 100 becomes 25 % when the maximum grows to
  // 200.
  add(0);
}

void ProgressBar::finish() {
  if (finished_) return;
  count_ = max_;
  // The terminal line then shows the full amount, while counted_ keeps what was really advanced
  // for plainLine.
  amount_ = static_cast<double>(max_);
  add(0);
}

void ProgressBar::draw() {
  if (finished_) return;
  if (out_.mode != ProgressMode::Bar) {
    drawQuietly();
    return;
  }
  const TimePoint now = out_.now();
  if (!drawn_) {
    start_ = now;
  } else if (now - lastShown_ < kThrottle && count_ < max_) {
    // Only an unfinished bar is throttled, so the closing line appears even 1 ms after the
    // previous drawing.
    return;
  }

  std::string text;
  if (drawn_) {
    text += '\r';
    // Blanks over the widest line shown so far wipe the remains of a longer one; the second return
    // puts the cursor back at the start.
    text.append(widest_, ' ');
    text += '\r';
  }
  drawn_ = true;

  if (count_ >= max_) {
    // Set before line runs, because line switches to the overall average once the bar is finished.
    finished_ = true;
    text += line(now);
    text += '\n';
    out_.write(text);
    return;
  }

  const std::string current = line(now);
  // Measured in terminal cells, since colour sequences and multi-byte names make the byte length
  // larger than what is visible.
  widest_ = std::max(widest_, displayWidth(current));
  lastShown_ = now;
  text += current;
  out_.write(text);
}

// Plain and None: the start time is taken at creation, and only the end of
// the copy is reported, by Plain.
void ProgressBar::drawQuietly() {
  const TimePoint now = out_.now();
  if (!drawn_) {
    start_ = now;
    drawn_ = true;
  }
  if (count_ < max_) return;
  finished_ = true;
  if (out_.mode == ProgressMode::Plain) out_.write(plainLine(now));
}

std::string ProgressBar::plainLine(TimePoint now) const {
  const std::string time = fmt::format("{:.1f}s", std::max(0.0, seconds(now - start_)));
  auto bytes = [](double value) {
    std::string text = humanBytes(value);
    // humanBytes pads small values, as in " 5 B"; the leading blank is cut here.
    return text.substr(text.find_first_not_of(' '));
  };
  if (kind_ == Kind::Directory) {
    const auto entries = static_cast<std::int64_t>(counted_);
    const std::string amount = fmt::format("{} {}", entries, entries == 1 ? "entry" : "entries");
    if (stopped_) return fmt::format(":: Copying directory '{}' stopped: {} in {}\n", source_, amount, time);
    return fmt::format(":: Copied directory '{}': {} in {}\n", source_, amount, time);
  }
  const double size = static_cast<double>(max_);
  // A file that received fewer bytes than its maximum before finish is reported as stopped even if
  // stop was not called.
  if (stopped_ || counted_ < size) {
    return fmt::format(":: Copying file '{}' stopped: {} of {} in {}\n", source_, bytes(counted_), bytes(size), time);
  }
  return fmt::format(":: Copied file '{}': {} in {}\n", source_, bytes(size), time);
}

std::string ProgressBar::line(TimePoint now) const {
  const double elapsed = seconds(now - start_);
  double rate = samples_.empty() ? 0 : std::accumulate(samples_.begin(), samples_.end(), 0.0) /
                                           static_cast<double>(samples_.size());
  // Until the first sample exists, and on the final line, the rate is the overall average: 100
  // units in 4 s give 25 per second.
  if (samples_.empty() || finished_) rate = elapsed > 0 ? amount_ / elapsed : 0;

  std::vector<std::string> parts;
  if (kind_ == Kind::Directory) {
    parts.push_back(fmt::format("{:.0f}/{}", amount_, max_));
    parts.push_back(itemRate(rate));
  } else if (rate > 0 && std::isfinite(rate)) {
    parts.push_back(humanBytes(rate) + "/s");
  }
  std::string group;
  if (!parts.empty()) group = fmt::format("({})", fmt::join(parts, ", "));

  const std::string elapsedText = durationText(wholeSeconds(elapsed));
  // With 300 units left at 50 per second this gives "6s"; a rate of 0 gives "0s" instead of a
  // division by zero.
  const std::string remainingText =
      durationText(rate == 0 ? 0 : wholeSeconds(static_cast<double>(max_ - count_) / rate));

  // Columns left for the bar's cells. The fixed characters of the line with times take 13 columns,
  // four for the percentage and nine for signs and blanks, so subtracting 14 leaves one column
  // free. The description is rendered first so that its tags do not count. With 80 columns, a
  // description of 30 and 14 for group and times, 22 cells remain.
  const auto inner = static_cast<std::int64_t>(out_.columns()) -
                     static_cast<std::int64_t>(displayWidth(renderTags(description_, kBarTags, true))) - 14 -
                     static_cast<std::int64_t>(group.size() + elapsedText.size() + remainingText.size());
  const auto filled = static_cast<std::int64_t>(static_cast<double>(percent_) / 100.0 * static_cast<double>(inner));

  std::string saucer;
  std::string_view head;
  if (filled >= 1) {
    // For 22 cells at 50 %, filled is 11: ten "=", the head ">" and eleven blanks. On a terminal
    // too narrow for the line, inner is negative and no filled cell is drawn.
    saucer = repeat(kFilled, filled - 1);
    head = filled == inner ? kFilled : kHead;
  }
  const std::string padding = repeat(kEmpty, inner - filled);

  std::string text = "\r" + description_;
  // The line at 100 % is the finished line and carries no times. A bar of
  // maximum 0 finishes at 0 % and so keeps them ("[0s:0s]").
  if (percent_ == 100) {
    text += fmt::format("{:4}% {}{}{}{}{} {}", percent_, kBarStart, saucer, head, padding, kBarEnd, group);
  } else {
    text += fmt::format("{:4}% {}{}{}{}{} {} [{}:{}]", percent_, kBarStart, saucer, head, padding, kBarEnd, group,
                        elapsedText, remainingText);
  }
  return renderTags(text, kBarTags, true);
}

std::string humanBytes(double value) {
  static constexpr std::array<std::string_view, 7> kUnits = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
  if (value < 10) return fmt::format("{:2.0f}{}", value, kUnits[0]);
  std::size_t e = 0;
  double scale = 1;
  // 1500 passes one step, giving scale 1000 and "1.5 kB". The bound on e keeps the index inside
  // the table, so larger values stay in the last unit.
  while (e + 1 < kUnits.size() && value >= scale * 1000) {
    scale *= 1000;
    ++e;
  }
  // Rounds to tenths before the format is chosen, so 9.96 kB becomes 10 and prints as "10 kB", not
  // "10.0 kB".
  const double rounded = std::floor(value / scale * 10 + 0.5) / 10;
  return rounded < 10 ? fmt::format("{:.1f}{}", rounded, kUnits[e]) : fmt::format("{:.0f}{}", rounded, kUnits[e]);
}

std::string durationText(std::int64_t total) {
  if (total < 0) total = 0;
  const std::int64_t hours = total / 3600;
  // For 3725 s, 62 whole minutes leave 2 after the hour, giving "1h2m5s".
  const std::int64_t minutes = total / 60 % 60;
  const std::int64_t secs = total % 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, secs);
  return fmt::format("{}s", secs);
}

std::size_t displayWidth(std::string_view text) {
  std::size_t cells = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r') {
      ++i;
      continue;
    }
    if (byte == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      // Any other ending is not skipped: the escape character then counts as one cell and the scan
      // goes on behind it.
      if (end < text.size() && (text[end] == 'm' || text[end] == 'K')) {
        i = end + 1;
        continue;
      }
    }
    // Decode one UTF-8 code point; a stray byte counts as one cell.
    char32_t c = byte;
    std::size_t length = 1;
    if (byte >= 0xF0 && byte < 0xF8) {
      c = byte & 0x07U;
      length = 4;
    } else if (byte >= 0xE0 && byte < 0xF0) {
      c = byte & 0x0FU;
      length = 3;
    } else if (byte >= 0xC0 && byte < 0xE0) {
      c = byte & 0x1FU;
      length = 2;
    }
    if (length > 1 && i + length <= text.size()) {
      // Each following byte adds six bits: E4 B8 AD goes from 4 to 0x138 to 0x4E2D, a wide
      // character of two cells.
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    } else {
      // A sequence cut off by the end of the text is counted byte by byte, which also keeps the
      // reads inside the text.
      length = 1;
      c = byte;
    }
    cells += static_cast<std::size_t>(cellsOf(c));
    i += length;
  }
  return cells;
}

}  // namespace qv6
