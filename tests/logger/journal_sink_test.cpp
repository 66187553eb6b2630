/*
 * Checks how a log entry becomes journal fields and how the journal sink behaves next to a
 * file-like sink. The first tests call journalFields, messageIdHex and newRunId directly. The
 * fixture then installs two sinks: one collects lines in fileLines, the other hands its fields to
 * a callback that stores them in sent and returns a chosen result. Messages go in through the
 * logger functions, and the tests compare what arrived in the two vectors.
 */
#include "logger/journal_sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qv6 {
namespace {

using logger::Entry;
using logger::Level;
using logger::MessageId;
using Fields = std::vector<std::string>;

const std::string kRun = "0123456789abcdef0123456789abcdef";

// The fields are compared as a vector, so their order counts: message, priority, identifier, run
// id and command come first, then the step and the message id when the entry has them. Trace and
// Debug share priority 7, while Info gives 6, Warn 4 and Error 3.
TEST(JournalFieldsTest, EveryEntryNamesTheRunAndMapsItsLevel) {
  struct Case {
    Entry entry;
    Fields fields;
  };
  const std::string base = "SYSLOG_IDENTIFIER=qv6-setup";
  const Case cases[] = {
      {{.level = Level::Trace, .message = "+copyFiles"},
       {"MESSAGE=+copyFiles", "PRIORITY=7", base, "QV6_RUN_ID=" + kRun, "QV6_COMMAND=install"}},
      {{.level = Level::Debug, .message = "d"}, {"MESSAGE=d", "PRIORITY=7", base, "QV6_RUN_ID=" + kRun, "QV6_COMMAND=install"}},
      {{.level = Level::Info, .message = "Starting installer", .id = MessageId::RunStart},
       {"MESSAGE=Starting installer", "PRIORITY=6", base, "QV6_RUN_ID=" + kRun, "QV6_COMMAND=install",
        "MESSAGE_ID=9e6b06943b364303a515c3833cc67516"}},
      {{.level = Level::Warn, .message = "w", .step = "Stopping MarloDB service"},
       {"MESSAGE=w", "PRIORITY=4", base, "QV6_RUN_ID=" + kRun, "QV6_COMMAND=install",
        "QV6_STEP=Stopping MarloDB service"}},
      // A message of several lines stays one entry.
      {{.level = Level::Error, .message = "Output: a\nb", .id = MessageId::RunFailure, .step = "Installing MarloDB service"},
       {"MESSAGE=Output: a\nb", "PRIORITY=3", base, "QV6_RUN_ID=" + kRun, "QV6_COMMAND=install",
        "QV6_STEP=Installing MarloDB service", "MESSAGE_ID=30edb7a4ddde4f61843f94f969e4b157"}},
  };
  for (const auto& c : cases) EXPECT_EQ(journalFields(c.entry, kRun, "install"), c.fields) << c.entry.message;
}

// A new event id has to be added to this list by hand to be covered. The catalog search starts
// with a line break, so the "-- id" header must begin a line and be followed directly by its
// Subject line.
TEST(JournalFieldsTest, EventIdsAreFixedDistinctAndInTheCatalog) {
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string_view> seen;
  const std::string catalog = journalCatalog();
  for (MessageId id : {MessageId::RunStart, MessageId::RunSuccess, MessageId::RunFailure, MessageId::Rollback,
                       MessageId::Recovery}) {
    const std::string_view value = messageIdHex(id);
    EXPECT_TRUE(std::regex_match(std::string(value), hex)) << value;
    // The second member of the insert result is false for a value already in the set, which
    // catches two events sharing one id.
    EXPECT_TRUE(seen.insert(value).second) << value;
    EXPECT_NE(catalog.find("\n-- " + std::string(value) + "\nSubject: "), std::string::npos) << value;
  }
  // An entry without an event has no id text, which goes with the missing MESSAGE_ID field in the
  // cases above.
  EXPECT_EQ(messageIdHex(MessageId::None), "");
}

TEST(JournalFieldsTest, RunIdsAreFreshHex) {
  auto a = newRunId();
  auto b = newRunId();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

// The log with a file-like sink and the journal sink behind it, the journal
// sending into memory.
class JournalLogTest : public ::testing::Test {
 protected:
  struct FileSink : logger::Sink {
    explicit FileSink(std::vector<std::string>* out) : lines(out) {}
    void write(Level, std::string_view message) override { lines->emplace_back(message); }
    std::vector<std::string>* lines;
  };

  // The callback records the fields before it returns sendResult, so a refused send is still
  // counted in sent. Both sinks point into the fixture, which must therefore outlive them.
  void install(Level level, int sendResult = 0) {
    logger::install(level, std::make_unique<FileSink>(&fileLines));
    logger::addSink(std::make_unique<JournalSink>(kRun, "uninstall", [this, sendResult](const Fields& fields) {
      sent.push_back(fields);
      return sendResult;
    }));
  }
  // Drops the sinks while fileLines and sent still exist, and leaves no logger behind for the next
  // test.
  void TearDown() override { logger::uninstall(); }

  // The value of `name` in one sent entry; empty when it is not there.
  static std::string field(const Fields& fields, const std::string& name) {
    for (const auto& f : fields) {
      // The "=" is part of the match, so asking for MESSAGE does not hit "MESSAGE_ID=...". For
      // MESSAGE the value starts at offset 8, seven letters and the sign.
      if (f.starts_with(name + "=")) return f.substr(name.size() + 1);
    }
    return {};
  }

  std::vector<std::string> fileLines;
  std::vector<Fields> sent;
};

TEST_F(JournalLogTest, TheJournalGetsEveryAdmittedLineWithTheStepAndTheEventsBesides) {
  install(Level::Debug);
  logger::Info(MessageId::RunStart, "Starting uninstaller");
  // Trace is below the installed Debug level, so this line reaches neither vector.
  logger::Trace("+below the level");
  logger::setStep("Removing installation folder");
  logger::Warn("Error removing files and folders: {}", "busy");
  logger::setStep({});
  // A journal event goes past the file sink: sent ends with three entries while fileLines has two.
  // The step was cleared just before, so this entry carries none.
  logger::journalEvent(Level::Info, MessageId::RunSuccess, "qv6-setup uninstall succeeded");

  EXPECT_EQ(fileLines, (std::vector<std::string>{"Starting uninstaller", "Error removing files and folders: busy"}))
      << "the file keeps its own lines";
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(field(sent[0], "MESSAGE_ID"), messageIdHex(MessageId::RunStart));
  EXPECT_EQ(field(sent[0], "QV6_STEP"), "");
  EXPECT_EQ(field(sent[1], "MESSAGE"), "Error removing files and folders: busy");
  EXPECT_EQ(field(sent[1], "QV6_STEP"), "Removing installation folder");
  EXPECT_EQ(field(sent[1], "MESSAGE_ID"), "");
  EXPECT_EQ(field(sent[2], "MESSAGE"), "qv6-setup uninstall succeeded");
  EXPECT_EQ(field(sent[2], "MESSAGE_ID"), messageIdHex(MessageId::RunSuccess));
  EXPECT_EQ(field(sent[2], "QV6_STEP"), "");
  for (const auto& fields : sent) {
    EXPECT_EQ(field(fields, "QV6_RUN_ID"), kRun);
    EXPECT_EQ(field(fields, "QV6_COMMAND"), "uninstall");
  }
}

TEST_F(JournalLogTest, AJournalThatRefusesIsNotAskedAgainAndTheFileGoesOn) {
  // With a negative errno as the result, the first send fails and the sink stops calling the
  // callback: sent stays at one entry while the file sink takes all three lines.
  install(Level::Info, -ECONNREFUSED);
  logger::Info("one");
  logger::Info("two");
  logger::Error("three");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(fileLines, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace qv6
