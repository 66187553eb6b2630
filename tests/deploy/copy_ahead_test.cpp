#include "deploy/copy_ahead.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/bar_capture.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::BarCapture;
using testing::FakePayloadTree;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

struct CopyAheadTest : ::testing::Test {
  FakePayloadTree payload;

  CopyAheadTest() {
    payload.addFile("a", "content of a");
    payload.addFile("b", "content of b");
    payload.addFile("c", std::string(3 * kCopyChunk, 'c'));
    payload.addFile("broken", std::string(3 * kCopyChunk, 'x'));
    payload.failRead("broken");
  }

  static std::vector<CopyAhead::File> files(const ScopedTempDir& dir, std::initializer_list<const char*> names) {
    std::vector<CopyAhead::File> list;
    for (const char* name : names) list.push_back({name, dir / name});
    return list;
  }
};

// Copied ahead on a thread of the budget or in turn on one thread, each file
// is reported in its turn with the same lines and bar; a destination that
// exists is written only in its turn.
TEST_F(CopyAheadTest, EachFileIsReportedInItsTurnAsACopyMadeThen) {
  std::vector<std::string> lines[2];
  std::string drawn[2];
  for (unsigned threads : {1U, 2U}) {
    SCOPED_TRACE(threads);
    ScopedTempDir tmp;
    writeFile(tmp / "b", "old");
    LogCapture log;
    BarCapture bars;
    ThreadBudget budget(threads);
    CopyAhead ahead(payload, budget, files(tmp, {"a", "b", "c"}));
    EXPECT_FALSE(ahead.copyWithProgress(0, bars.output()));
    EXPECT_EQ(readFile(tmp / "b"), "old") << "a destination that exists waits for its turn";
    EXPECT_FALSE(ahead.copyWithProgress(1, bars.output()));
    EXPECT_FALSE(ahead.copyWithProgress(2, bars.output()));
    EXPECT_EQ(readFile(tmp / "a"), "content of a");
    EXPECT_EQ(readFile(tmp / "b"), "content of b");
    EXPECT_EQ(readFile(tmp / "c"), std::string(3 * kCopyChunk, 'c'));
    lines[threads - 1] = log.lines();
    drawn[threads - 1] = bars.written;
  }
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(drawn[1], drawn[0]);
}

// A failure is reported in its turn; whatever was copied ahead and never
// reported is gone once the CopyAhead ends, what was reported stays.
TEST_F(CopyAheadTest, WhatIsCopiedAheadAndNeverReportedIsRemoved) {
  ScopedTempDir tmp;
  ThreadBudget budget(2);
  BarCapture bars;
  {
    LogCapture log;
    CopyAhead ahead(payload, budget, files(tmp, {"a", "broken", "c"}));
    EXPECT_FALSE(ahead.copyWithProgress(0, bars.output()));
    EXPECT_EQ(ahead.copyWithProgress(1, bars.output()).text(), "read broken: input/output error");
    EXPECT_TRUE(log.has(logger::Level::Error, "Error copying file: read broken: input/output error"));
  }
  EXPECT_EQ(readFile(tmp / "a"), "content of a");
  EXPECT_TRUE(fs::exists(tmp / "broken")) << "reported, so the caller's";
  EXPECT_FALSE(fs::exists(tmp / "c"));

  {
    CopyAhead ahead(payload, budget, files(tmp, {"b"}));
    // The sequence stops before b's turn.
  }
  EXPECT_FALSE(fs::exists(tmp / "b"));
}

}  // namespace
}  // namespace qv6
