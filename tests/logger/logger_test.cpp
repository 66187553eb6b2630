/*
 * Checks the text the logger produces and which messages it passes on. The line tests call
 * fileLine, jsonEscape, consoleLine and lineTime directly with fixed input and compare the whole
 * result. The last test goes through the global logger instead, with a sink that keeps its lines
 * in memory. That logger is shared by the process, so the test uninstalls it before and after use.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

namespace qv6::logger {
namespace {

TEST(LogLineTest, FileLineEscapesAsTheFormatRequires) {
  struct Case {
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Starting installer", R"({"time":"T","level":"info","message":"Starting installer"})"},
      {"say \"hi\" \\ now", R"({"time":"T","level":"info","message":"say \"hi\" \\ now"})"},
      {"a\tb\nc\rd", R"({"time":"T","level":"info","message":"a\tb\nc\rd"})"},
      {"<b> 'x' & >", R"({"time":"T","level":"info","message":"\u003cb> \u0027x\u0027 & >"})"},
      {"\b\f", R"({"time":"T","level":"info","message":"\u0008\u000c"})"},
      {"\x01", R"({"time":"T","level":"info","message":"\u0001"})"},
      {"Grüße ✓", R"({"time":"T","level":"info","message":"Grüße ✓"})"},
      {"", R"({"time":"T","level":"info"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileLine("T", Level::Info, c.message), std::string(c.expected) + "\n") << c.message;
  }
}

// Bytes that are not UTF-8 never reach the line raw: each byte outside a
// valid sequence is U+FFFD, valid sequences next to them are kept.
TEST(LogLineTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* what;
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a lone high byte", "a\xff" "b", R"(a\ufffdb)"},
      {"a lone continuation byte", "\x80x", R"(\ufffdx)"},
      {"two continuation bytes", "\xbf\x80", R"(\ufffd\ufffd)"},
      {"overlong slash (C0 AF)", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong NUL in three bytes", "\xe0\x80\x80", R"(\ufffd\ufffd\ufffd)"},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"a surrogate (ED A0 80)", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"F5 lead byte", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"truncated three-byte sequence at the end", "ok\xe2\x82", R"(ok\ufffd\ufffd)"},
      {"truncated sequence before ASCII", "\xe2\x82" "A", R"(\ufffd\ufffdA)"},
      {"truncated four-byte sequence", "\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"valid two, three and four bytes kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"largest code points kept", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
      {"valid after invalid", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEscape(c.message), c.expected) << c.what;
    // The same text must come out inside a full line. The doubled braces are how fmt writes a
    // single literal brace.
    EXPECT_EQ(fileLine("T", Level::Info, c.message),
              fmt::format(R"({{"time":"T","level":"info","message":"{}"}})" "\n", c.expected))
        << c.what;
  }
}

TEST(LogLineTest, FileLineNamesEveryLevel) {
  EXPECT_EQ(fileLine("T", Level::Trace, "m"), "{\"time\":\"T\",\"level\":\"trace\",\"message\":\"m\"}\n");
  EXPECT_EQ(fileLine("T", Level::Debug, "m"), "{\"time\":\"T\",\"level\":\"debug\",\"message\":\"m\"}\n");
  EXPECT_EQ(fileLine("T", Level::Warn, "m"), "{\"time\":\"T\",\"level\":\"warn\",\"message\":\"m\"}\n");
  EXPECT_EQ(fileLine("T", Level::Error, "m"), "{\"time\":\"T\",\"level\":\"error\",\"message\":\"m\"}\n");
}

// The time is grey, the ">" cyan, and the level has its own colour: magenta for trace, yellow for
// debug, green for info, and red for both warn and error. Two resets follow the ">", and a
// trailing space in the message is kept.
TEST(LogLineTest, ConsoleLineCarriesFixedColours) {
  EXPECT_EQ(consoleLine("2025-09-17T12:16:38.123", Level::Info, "Installer log file: "),
            "\x1b[90m2025-09-17T12:16:38.123\x1b[0m \x1b[32mINF\x1b[0m \x1b[36m>\x1b[0m\x1b[0m Installer log file: \n");
  EXPECT_EQ(consoleLine("t", Level::Trace, "m"), "\x1b[90mt\x1b[0m \x1b[35mTRC\x1b[0m \x1b[36m>\x1b[0m\x1b[0m m\n");
  EXPECT_EQ(consoleLine("t", Level::Debug, "m"), "\x1b[90mt\x1b[0m \x1b[33mDBG\x1b[0m \x1b[36m>\x1b[0m\x1b[0m m\n");
  EXPECT_EQ(consoleLine("t", Level::Warn, "m"), "\x1b[90mt\x1b[0m \x1b[31mWRN\x1b[0m \x1b[36m>\x1b[0m\x1b[0m m\n");
  EXPECT_EQ(consoleLine("t", Level::Error, "m"), "\x1b[90mt\x1b[0m \x1b[31mERR\x1b[0m \x1b[36m>\x1b[0m\x1b[0m m\n");
}

TEST(LogLineTest, ConsoleLineWithoutColoursIsTheSameText) {
  // The last argument turns the colours off; spacing and level names stay as in the coloured line.
  EXPECT_EQ(consoleLine("2025-09-17T12:16:38.123", Level::Info, "Installer log file: ", false),
            "2025-09-17T12:16:38.123 INF > Installer log file: \n");
  EXPECT_EQ(consoleLine("t", Level::Error, "m", false), "t ERR > m\n");
}

// The stamp is in local time, so the zone is fixed to UTC first to get the same text on any
// machine. The setting stays in force for the rest of the process.
TEST(LogLineTest, TimeStampIsLocalWithMilliseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The value is in milliseconds: the last three digits, 123, become the fraction, and the rest is
  // 12:16:38 UTC.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1758111398123));
  EXPECT_EQ(lineTime(when), "2025-09-17T12:16:38.123");
}

TEST(LevelTest, NumbersMapToLevelsAndPrintedNames) {
  EXPECT_EQ(levelFromNumber(0), (LevelChoice{Level::Trace, "TRACE"}));
  EXPECT_EQ(levelFromNumber(1), (LevelChoice{Level::Debug, "DEBUG"}));
  EXPECT_EQ(levelFromNumber(2), (LevelChoice{Level::Info, "INFO"}));
  EXPECT_EQ(levelFromNumber(3), (LevelChoice{Level::Warn, "WARN"}));
  EXPECT_EQ(levelFromNumber(4), (LevelChoice{Level::Error, "ERROR"}));
  // Numbers past 4 log at Info but print as UNKNOWN. The counter is an int because an 8-bit one
  // would wrap from 255 to 0 and the loop would not end.
  for (int n = 5; n <= 255; ++n) {
    EXPECT_EQ(levelFromNumber(static_cast<std::uint8_t>(n)), (LevelChoice{Level::Info, "UNKNOWN"})) << n;
  }
}

// Stores each message behind its level name, as in "info:text", so one comparison checks both. The
// vector belongs to the caller and must outlive the sink.
class MemorySink : public Sink {
 public:
  explicit MemorySink(std::vector<std::string>* lines) : lines_(lines) {}
  void write(Level level, std::string_view message) override {
    lines_->push_back(std::string(levelName(level)) + ":" + std::string(message));
  }

 private:
  std::vector<std::string>* lines_;
};

TEST(LogFunctionsTest, NothingHappensBeforeSetUpAndBelowTheLevel) {
  // Clears a logger that an earlier test may have left, so the next call really runs with none
  // installed and its line is dropped.
  uninstall();
  Info("dropped before set-up {}", 1);
  std::vector<std::string> lines;
  install(Level::Info, std::make_unique<MemorySink>(&lines));
  Trace("+op");
  Debug("detail");
  Info("Installer log level: {}", "INFO");
  // list joins its items with spaces inside brackets, so {"a", "b"} prints as [a b] and an empty
  // list as [].
  Warn("careful {}", list({"a", "b"}));
  Error("failed: {}", list({}));
  // The sink holds a pointer to lines, so it is removed before that vector goes out of scope.
  uninstall();
  EXPECT_EQ(lines, (std::vector<std::string>{"info:Installer log level: INFO", "warn:careful [a b]", "error:failed: []"}));
}

}  // namespace
}  // namespace qv6::logger
