/*
 * Copies single files out of an in-memory payload and checks the destination, the error text, the
 * log lines and the bar. copyFileWithProgress and copyFileWithoutProgress do a whole copy in one
 * call. copyPayloadFile instead copies first and its result goes to reportFileCopyWithProgress,
 * which accounts for it afterwards; the last test holds this pair to the output of the single
 * call.
 */
#include "deploy/file_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "deploy/copy_fixture.h"

namespace qv6 {
namespace {

using logger::Level;
using testing::BarCapture;
using testing::LogCapture;
using testing::readFile;
using testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct FileCopyTest : testing::CopyFixture {
  // Used by copyPayloadFile; a budget of one thread leaves no room for parallel copying.
  ThreadBudget budget{1};
};

TEST_F(FileCopyTest, ZeroByteFileWithProgress) {
  payload.addFile("templates/notification.txt", "");
  // A source without data overwrites nothing, so the old text goes away only if the destination is
  // emptied or replaced.
  writeFile(at("dest"), "old content");
  ASSERT_FALSE(copyFileWithProgress(payload, "templates/notification.txt", at("dest"), bars.output()));
  EXPECT_EQ(readFile(at("dest")), "");
  EXPECT_THAT(bars.written, HasSubstr("Copying file 'templates/notification.txt':   0% ["));
  EXPECT_THAT(bars.written, HasSubstr("]  [0s:0s]"));
  EXPECT_EQ(bars.finishedBars(), 1);
  EXPECT_EQ(bars.written.back(), '\n');
}

TEST_F(FileCopyTest, FileFailuresAreLoggedAndTheBarOnlyDrawnOnceTheDestinationIsOpen) {
  payload.addFile("qvseula.pdf", std::string(3 * kCopyChunk, 'p'));
  payload.addFile("broken", std::string(3 * kCopyChunk, 'b'));
  // The failure strikes once a first chunk has been read, which is why one chunk of the three is
  // found at the destination below.
  payload.failRead("broken");

  for (bool progress : {true, false}) {
    SCOPED_TRACE(progress ? "with progress" : "without progress");
    auto copy = [&](std::string_view source, const std::string& dest) {
      return progress ? copyFileWithProgress(payload, source, dest, bars.output())
                      : copyFileWithoutProgress(payload, source, dest);
    };
    LogCapture fresh;
    bars.written.clear();

    Error err = copy("missing", at("x"));
    EXPECT_EQ(err.text(), "open missing: no such file or directory");
    err = copy("qvseula.pdf", at("no-bin/qvseula.pdf"));
    EXPECT_EQ(err.text(), "open " + at("no-bin/qvseula.pdf") + ": no such file or directory");
    EXPECT_EQ(bars.written, "") << "no bar before the destination is open";

    err = copy("broken", at("broken"));
    EXPECT_EQ(err.text(), "read broken: input/output error");
    EXPECT_EQ(readFile(at("broken")).size(), kCopyChunk) << "what was written stays";
    // A bar once drawn is finished on failure too; the two calls before this one add none.
    EXPECT_EQ(bars.finishedBars(), progress ? 1 : 0);

    EXPECT_THAT(fresh.at(Level::Error),
                ElementsAre("Error opening source file missing: open missing: no such file or directory",
                            "Error creating destination file " + at("no-bin/qvseula.pdf") + ": open " +
                                at("no-bin/qvseula.pdf") + ": no such file or directory",
                            "Error copying file: read broken: input/output error"));
    const std::string name = progress ? "copyFileWithProgress" : "copyFileWithoutProgress";
    EXPECT_EQ(fresh.at(Level::Trace),
              (std::vector<std::string>{"+" + name, "-" + name, "+" + name, "-" + name, "+" + name, "-" + name}));
  }
}

// A copy made ahead of its turn is reported with exactly the log lines and
// bar of copyFileWithProgress.
TEST_F(FileCopyTest, ACopyMadeAheadIsReportedAsACopyInTurn) {
  payload.addFile("big", std::string(3 * kCopyChunk, 'b'));
  payload.addFile("broken", std::string(3 * kCopyChunk, 'x'));
  payload.failRead("broken");
  struct Case {
    const char* source;
    const char* destination;
  };
  // Covers a success, a missing source, a missing destination folder and a read that fails midway,
  // since each ends at a different step.
  for (const Case& c : {Case{"big", "big"}, Case{"missing", "x"}, Case{"big", "no-bin/big"}, Case{"broken", "broken"}}) {
    SCOPED_TRACE(c.source + std::string(" -> ") + c.destination);
    std::vector<std::string> lines[2];
    std::string drawn[2];
    std::string errors[2];
    // Round 0 copies in turn and round 1 ahead. Both use the same destination path, so the texts
    // compare as they are, and the file is unlinked before each round so that neither finds the
    // other's result.
    for (int ahead = 0; ahead < 2; ++ahead) {
      LogCapture fresh;
      BarCapture bar;
      const std::string destination = at(c.destination);
      ::unlink(destination.c_str());
      Error err = ahead ? reportFileCopyWithProgress(copyPayloadFile(payload, c.source, destination, budget), c.source,
                                                     destination, bar.output())
                        : copyFileWithProgress(payload, c.source, destination, bar.output());
      lines[ahead] = fresh.lines();
      drawn[ahead] = bar.written;
      errors[ahead] = err.text();
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(drawn[1], drawn[0]);
    EXPECT_EQ(errors[1], errors[0]);
  }
}

}  // namespace
}  // namespace qv6
