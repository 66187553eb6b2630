/*
 * Drives progress bars with a hand-moved clock and a chosen terminal width, then compares the
 * characters written. A bar draws once when made; add, changeMax and finish may then blank the
 * line and draw it anew, with at least 65 ms between drawings except for the final line. Expected
 * widths and rates follow from the columns and clock steps set in each test, so changing either
 * means working them out again. Later tests use the output's mode to replace the drawing with one
 * plain line per copy, or with nothing.
 */
#include "console/progress_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qv6 {
namespace {

using namespace std::chrono_literals;

// A bar's surroundings under the test's control: a clock that moves only
// when told, a fixed terminal width and the output collected in a string.
struct BarRig {
  BarOutput::Clock::time_point now{1000s};
  int columns = 80;
  std::string written;

  BarOutput output() {
    // These closures hold a pointer to the rig, so it must outlive the bar and stay where it is.
    return BarOutput{[this] { return now; }, [this] { return columns; },
                     [this](std::string_view text) { written += text; }};
  }

  // The text of the last drawing: everything after the last carriage
  // return that starts a line (blanking runs of spaces are skipped).
  [[nodiscard]] std::string lastLine() const {
    std::size_t pos = written.rfind("\r\x1b");
    return pos == std::string::npos ? std::string() : written.substr(pos);
  }

  // How many lines were drawn.
  [[nodiscard]] int drawings() const {
    int n = 0;
    for (std::size_t pos = 0; (pos = written.find("\r\x1b", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }
};

std::string green(const std::string& text) { return std::string("\x1b[32m").append(text).append("\x1b[0m"); }

// The start of a drawn line: a carriage return and the green "::".
std::string startOfLine() { return std::string("\r").append(green("::")); }

// Repeats a cell together with its colour codes: the bar colours each '=' on its own, so seven of
// them carry seven pairs of codes.
std::string cells(const std::string& cell, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += cell;
  return out;
}

const std::string kReset = "\x1b[0m";

TEST(ProgressBarTest, DirectoryLineInTheMiddleOfACopy) {
  // :: Copying directory 'roots':  42% [=======>            ] (950/2251, 1234 it/s) [1s:1s]
  BarRig rig;
  rig.columns = 88;  // leaves 20 inner cells
  auto bar = ProgressBar::directoryBar("roots", rig.output());
  rig.now += 300ms;
  bar.changeMax(2251);  // first advance: the rate sample clock starts here
  rig.now += 769900us;  // one sample of 950 entries in 0.7699 s: 1233.9 it/s
  bar.add(950);

  // 950 of 2251 is 42 %, which fills 8 of the 20 cells: seven '=' and the '>' as the eighth. The
  // 1301 entries left take about 1.05 s at 1234 it/s, hence the second 1s.
  const std::string expected = startOfLine() + " Copying directory 'roots':  42% [" + cells(green("="), 7) +
                               green(">") + cells(" ", 12) + "] (950/2251, 1234 it/s) [1s:1s]" + kReset;
  EXPECT_EQ(rig.lastLine(), expected);
  EXPECT_EQ(displayWidth(rig.lastLine()), 87u) << "an unfinished line fills all columns but the last";
  EXPECT_FALSE(bar.finished());
}

TEST(ProgressBarTest, FileLineShowsTheMeanSampledByteRate) {
  // :: Copying file 'marlod':  37% [======>              ] (85 MB/s) [0s:1s]
  BarRig rig;
  rig.columns = 73;  // leaves 21 inner cells
  auto bar = ProgressBar::fileBar("marlod", 137'000'000, rig.output());
  rig.now += 100ms;
  bar.add(1);  // starts the sample clock; 0 % draws nothing
  EXPECT_EQ(rig.drawings(), 1);
  rig.now += 600ms;
  bar.add(50'999'999);  // 51 MB in 0.6 s: one sample of 85 MB/s (the overall rate is 73 MB/s)

  // 51 of 137 MB is 37 %, or 7 of 21 cells. The 0.7 s elapsed is cut to 0s, and the 86 MB left
  // take just over a second at 85 MB/s.
  const std::string expected = startOfLine() + " Copying file 'marlod':  37% [" + cells(green("="), 6) +
                               green(">") + cells(" ", 14) + "] (85 MB/s) [0s:1s]" + kReset;
  EXPECT_EQ(rig.lastLine(), expected);
  EXPECT_EQ(displayWidth(rig.lastLine()), 72u);
}

TEST(ProgressBarTest, ZeroByteFileBarIsCompleteAtOnce) {
  BarRig rig;
  auto bar = ProgressBar::fileBar("templates/notification.txt", 0, rig.output());
  EXPECT_TRUE(bar.finished());
  const std::string description = " Copying file 'templates/notification.txt':";  // 43 cells with "::"
  // Gives 17 cells and a visible line of 79 columns. The empty rate group keeps the space on
  // either side of it, hence two blanks after the bracket.
  const int inner = 80 - 45 - 14 - 0 - 2 - 2;
  EXPECT_EQ(rig.written, startOfLine() + description + "   0% [" + cells(" ", inner) + "]  [0s:0s]" + kReset + "\n");

  rig.now += 1s;
  bar.finish();
  bar.add(5);
  EXPECT_EQ(rig.drawings(), 1) << "a finished bar draws nothing more";
}

TEST(ProgressBarTest, DirectoryBarOfAnEmptyFolderEndsAtOneOfOne) {
  BarRig rig;
  auto bar = ProgressBar::directoryBar("empty", rig.output());
  const std::string prefix = startOfLine() + " Copying directory 'empty':";  // 29 cells
  const int inner0 = 80 - 29 - 14 - 14 - 2 - 2;                                   // group "(0/1, 0 it/hr)"
  const std::string first = prefix + "   0% [" + cells(" ", inner0) + "] (0/1, 0 it/hr) [0s:0s]" + kReset;
  EXPECT_EQ(rig.written, first);

  rig.now += 1ms;
  // A directory bar starts with a maximum of 1, for the folder itself, so with nothing listed it
  // stays at 0/1.
  bar.changeMax(bar.max() + 0);  // no entries listed: throttled, nothing drawn
  EXPECT_EQ(rig.written, first);

  rig.now += 1ms;
  bar.finish();
  // 500 it/s is one entry in the 2 ms since the bar was made. The finished line drops the times
  // but still reserves their room, so it takes 71 columns against 79 before; without the blanking
  // the old line's tail would stay visible.
  const int inner = 80 - 29 - 14 - 15 - 2 - 2;  // group "(1/1, 500 it/s)", times still counted
  const std::string blank = "\r" + std::string(79, ' ') + "\r";
  EXPECT_EQ(rig.written, first + blank + prefix + " 100% [" + cells(green("="), inner) + "] (1/1, 500 it/s)" + kReset +
                             "\n");
  EXPECT_TRUE(bar.finished());
}

TEST(ProgressBarTest, GrowingMaximumLowersThePercentageAndFinishesAtTheTotal) {
  BarRig rig;
  auto bar = ProgressBar::directoryBar("roots", rig.output());
  // A folder of two entries, the first a folder of three entries.
  rig.now += 100ms;
  // The folder itself counts 1, its two entries make 3 and the subfolder's three make 6. Steps of
  // 100 ms stay clear of the 65 ms throttle, so the latest state is on screen when it is checked.
  bar.changeMax(bar.max() + 2);  // 0/3
  rig.now += 100ms;
  bar.changeMax(bar.max() + 3);  // 0/6
  for (int i = 0; i < 3; ++i) {
    rig.now += 100ms;
    bar.add(1);
  }
  EXPECT_NE(rig.lastLine().find("  50% ["), std::string::npos) << rig.lastLine();
  EXPECT_NE(rig.lastLine().find("(3/6, "), std::string::npos) << rig.lastLine();
  rig.now += 100ms;
  bar.add(1);  // the subfolder itself
  rig.now += 100ms;
  // Four of 6 become 4 of 16, which is 25 %.
  bar.changeMax(bar.max() + 10);  // a large folder listed later pulls the percentage down
  EXPECT_NE(rig.lastLine().find("  25% ["), std::string::npos) << rig.lastLine();
  EXPECT_EQ(bar.max(), 16);

  rig.now += 100ms;
  bar.finish();
  EXPECT_NE(rig.lastLine().find(" 100% ["), std::string::npos);
  EXPECT_NE(rig.lastLine().find("(16/16, "), std::string::npos) << rig.lastLine();
  EXPECT_EQ(rig.written.back(), '\n');
}

TEST(ProgressBarTest, RedrawsAreThrottledButTheFinalLineIsNot) {
  BarRig rig;
  auto dir = ProgressBar::directoryBar("d", rig.output());
  dir.changeMax(100);
  for (int i = 0; i < 10; ++i) {
    rig.now += 6ms;
    dir.add(1);
  }
  EXPECT_EQ(rig.drawings(), 1) << "60 ms after the first drawing";
  rig.now += 5ms;
  dir.add(1);
  EXPECT_EQ(rig.drawings(), 2) << "65 ms after the first drawing";
  rig.now += 1ms;
  dir.finish();
  EXPECT_EQ(rig.drawings(), 3);

  BarRig fileRig;
  auto file = ProgressBar::fileBar("f", 1000, fileRig.output());
  fileRig.now += 1s;
  file.add(5);  // still 0 %
  EXPECT_EQ(fileRig.drawings(), 1);
  file.add(5);  // 1 %
  EXPECT_EQ(fileRig.drawings(), 2);
  fileRig.now += 1ms;
  file.add(10);  // 2 %, but within 65 ms
  EXPECT_EQ(fileRig.drawings(), 2);
  fileRig.now += 1s;
  // The advance to 20 of 1000 was not drawn, so the screen still shows 1 %. This call does not
  // catch up: 25 of 1000 is 2 % as well, and the file bar compares with the previous call, not
  // with the last drawing.
  file.add(5);  // still 2 %, long after the last drawing
  EXPECT_EQ(fileRig.drawings(), 2);
  file.finish();
  EXPECT_EQ(fileRig.drawings(), 3);
  EXPECT_NE(fileRig.lastLine().find(" 100% ["), std::string::npos);
}

TEST(ProgressBarTest, BlankingCoversTheWidestLineSoFar) {
  BarRig rig;
  rig.columns = 60;
  auto bar = ProgressBar::directoryBar("d", rig.output());
  rig.columns = 40;  // the terminal got narrower
  rig.now += 100ms;
  // The percentage stays at 0 while the count goes from 0/1 to 0/10, and a directory bar redraws
  // for that; a file bar waits for a new percentage.
  bar.changeMax(10);
  // The blanking keeps the 59 columns of the first line, not the 39 of the new width. The carriage
  // returns at both ends make each search match a run of exactly that length.
  EXPECT_NE(rig.written.find("\r" + std::string(59, ' ') + "\r"), std::string::npos);
  rig.now += 100ms;
  bar.add(1);
  EXPECT_EQ(rig.written.find("\r" + std::string(39, ' ') + "\r"), std::string::npos) << "never blanks less";
}

TEST(ProgressBarTest, ItemRateUnitFollowsTheRate) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::string group;
  };
  // One entry in 2 s is 0.5 per second, shown as 30 per minute; one in 100 s is only 0.6 per
  // minute, so the unit drops again, to 36 per hour.
  const Case cases[] = {
      {250ms, "(1/1, 4 it/s)"},
      {2s, "(1/1, 30 it/min)"},
      {100s, "(1/1, 36 it/hr)"},
  };
  for (const auto& c : cases) {
    BarRig rig;
    auto bar = ProgressBar::directoryBar("d", rig.output());
    rig.now += c.elapsed;
    bar.finish();
    EXPECT_NE(rig.lastLine().find(c.group), std::string::npos) << rig.lastLine();
  }
}

TEST(ProgressBarTest, TooNarrowTerminalDrawsAnEmptyBar) {
  BarRig rig;
  rig.columns = 20;
  auto bar = ProgressBar::fileBar("marlod", 100, rig.output());
  rig.now += 1s;
  bar.add(50);
  // The fixed parts alone exceed 20 columns, so no cells are left between the brackets; the text
  // around them is not shortened to fit.
  EXPECT_NE(rig.lastLine().find("  50% [] (50 B/s) [1s:1s]"), std::string::npos) << rig.lastLine();
}

TEST(ProgressBarTest, HumanBytes) {
  struct Case {
    double value;
    const char* text;
  };
  // Units step by 1000 and are chosen before rounding, so 999,999 stays in kB as 1000 kB. 9,960
  // rounds up to 10 and loses its decimal, 1,250 shows that a half goes up, and a single-digit
  // byte count is padded to two places.
  const Case cases[] = {
      {0, " 0 B"},          {5.3, " 5 B"},          {9.6, "10 B"},       {10, "10 B"},
      {999, "999 B"},       {1000, "1.0 kB"},       {1549, "1.5 kB"},    {1250, "1.3 kB"},
      {9'949, "9.9 kB"},    {9'960, "10 kB"},       {85e6, "85 MB"},     {999'999, "1000 kB"},
      {2.5e9, "2.5 GB"},    {1.5e18, "1.5 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.value), c.text) << c.value;
}

TEST(ProgressBarTest, DurationText) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Units below the largest one shown are kept even at zero, without padding, and hours run on
  // past a day: 90000 s is 25h0m0s.
  const Case cases[] = {{0, "0s"}, {42, "42s"}, {65, "1m5s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"}, {90000, "25h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

TEST(ProgressBarTest, DisplayWidthSkipsCarriageReturnsAndColourCodes) {
  // Only "::" and " ab" take cells here. Width is not the byte count either: "Grüße" is 7 bytes in
  // UTF-8 but 5 cells, and the two wide characters below take 2 cells each.
  EXPECT_EQ(displayWidth("\r\x1b[32m::\x1b[0m ab\x1b[0m"), 5u);
  EXPECT_EQ(displayWidth("Grüße"), 5u);
  EXPECT_EQ(displayWidth("日本"), 4u);
}

// Plain and None report through the same bars the copies drive; only the
// output differs.
BarOutput quiet(BarRig& rig, ProgressMode mode) {
  BarOutput out = rig.output();
  out.mode = mode;
  return out;
}

TEST(PlainProgressTest, OneLinePerCopyWhenItEnds) {
  struct Case {
    const char* name;
    std::function<void(BarRig&, ProgressBar&)> copy;
    bool directory;
    const char* source;
    std::int64_t size;
    std::string line;
  };
  const Case cases[] = {
      {"a file copied in chunks",
       [](BarRig& rig, ProgressBar& bar) {
         for (int i = 0; i < 4; ++i) {
           rig.now += 300ms;
           bar.add(13'100'000);
         }
       },
       false, "marlod", 52'400'000, ":: Copied file 'marlod': 52 MB in 1.2s\n"},
      {"an empty file", [](BarRig&, ProgressBar&) {}, false, "empty.txt", 0, ":: Copied file 'empty.txt': 0 B in 0.0s\n"},
      {"a small file", [](BarRig& rig, ProgressBar& bar) { rig.now += 40ms; bar.add(7); }, false, "qvseula.pdf", 7,
       ":: Copied file 'qvseula.pdf': 7 B in 0.0s\n"},
      {"a folder tree: the entries copied, not the bar's count",
       [](BarRig& rig, ProgressBar& bar) {
         // The bar counts to 2252, the folder itself included, but the line reports the 2251
         // entries added. 2251 steps of 200 us are 0.45 s, printed as 0.5s.
         bar.changeMax(bar.max() + 2251);
         for (int i = 0; i < 2251; ++i) {
           rig.now += 200us;
           bar.add(1);
         }
         bar.finish();
       },
       true, "roots", 0, ":: Copied directory 'roots': 2251 entries in 0.5s\n"},
      {"a folder of one entry",
       [](BarRig&, ProgressBar& bar) {
         bar.changeMax(2);
         bar.add(1);
         bar.finish();
       },
       true, "templates", 0, ":: Copied directory 'templates': 1 entry in 0.0s\n"},
      {"a file whose copy failed",
       [](BarRig& rig, ProgressBar& bar) {
         rig.now += 260ms;
         bar.add(10'000'000);
         // stop writes the line for a failed copy, with the amount done so far, and ends the bar.
         // The finish after it must not add a line that reports success.
         bar.stop();
         bar.finish();
       },
       false, "marlod", 52'400'000, ":: Copying file 'marlod' stopped: 10 MB of 52 MB in 0.3s\n"},
      {"a folder whose copy failed",
       [](BarRig& rig, ProgressBar& bar) {
         bar.changeMax(2252);
         rig.now += 400ms;
         bar.add(950);
         bar.stop();
         bar.finish();
       },
       true, "roots", 0, ":: Copying directory 'roots' stopped: 950 entries in 0.4s\n"},
  };
  for (const auto& c : cases) {
    BarRig rig;
    ProgressBar bar = c.directory ? ProgressBar::directoryBar(c.source, quiet(rig, ProgressMode::Plain))
                                  : ProgressBar::fileBar(c.source, c.size, quiet(rig, ProgressMode::Plain));
    // An empty file is complete while its bar is being made, so its line is already written and
    // the check for silence does not apply.
    if (c.size != 0 || c.directory) {
      EXPECT_EQ(rig.written, "") << c.name << ": nothing is drawn while the copy runs";
    }
    c.copy(rig, bar);
    bar.finish();  // the copy's own finish on its way out: nothing more
    EXPECT_EQ(rig.written, c.line) << c.name;
    EXPECT_TRUE(bar.finished()) << c.name;
  }
}

TEST(PlainProgressTest, NoneWritesNothingAndBarIsUnchanged) {
  auto copy = [](BarRig& rig, BarOutput out) {
    auto bar = ProgressBar::fileBar("marlod", 1000, std::move(out));
    // The tenth add reaches 1000 and ends the bar without a finish, so the None run shows that
    // progress is still counted when nothing is written.
    for (int i = 0; i < 10; ++i) {
      rig.now += 100ms;
      bar.add(100);
    }
    return bar.finished();
  };
  BarRig none;
  EXPECT_TRUE(copy(none, quiet(none, ProgressMode::None)));
  EXPECT_EQ(none.written, "");

  BarRig bar;
  BarRig explicitBar;
  copy(bar, bar.output());
  copy(explicitBar, quiet(explicitBar, ProgressMode::Bar));
  EXPECT_EQ(explicitBar.written, bar.written);
  EXPECT_NE(bar.written.find('\r'), std::string::npos);
}

TEST(PlainProgressTest, TheFlagWinsOverTheVariable) {
  struct Case {
    const char* flag;
    const char* variable;
    ProgressMode mode;
    std::optional<std::string> ignored;
  };
  // An empty flag or variable counts as not given. The variable must match exactly, so "Plain" and
  // "plain " fall back to Bar and come back in ignored. Once a flag is given the variable is not
  // judged, and "fancy" goes unreported.
  const Case cases[] = {
      {"", nullptr, ProgressMode::Bar, std::nullopt},
      {"", "", ProgressMode::Bar, std::nullopt},
      {"", "plain", ProgressMode::Plain, std::nullopt},
      {"", "none", ProgressMode::None, std::nullopt},
      {"", "bar", ProgressMode::Bar, std::nullopt},
      {"none", "plain", ProgressMode::None, std::nullopt},
      {"bar", "plain", ProgressMode::Bar, std::nullopt},
      {"plain", "fancy", ProgressMode::Plain, std::nullopt},
      {"", "Plain", ProgressMode::Bar, "Plain"},
      {"", "plain ", ProgressMode::Bar, "plain "},
  };
  for (const auto& c : cases) {
    const ProgressChoice choice = chooseProgressMode(c.flag, c.variable);
    const std::string label = std::string(c.flag) + " / " + (c.variable != nullptr ? c.variable : "(unset)");
    EXPECT_EQ(choice.mode, c.mode) << label;
    EXPECT_EQ(choice.ignored, c.ignored) << label;
  }
}

}  // namespace
}  // namespace qv6
