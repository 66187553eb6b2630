#include "deploy/copy_ahead.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_payload_tree.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::FakePayloadTree;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

struct CopyAheadTest : ::testing::Test {
  ScopedTempDir tmp;
  FakePayloadTree payload;

  CopyAheadTest() {
    payload.addFile("a", "content of a");
    payload.addFile("b", "content of b");
    payload.addFile("c", "content of c");
    payload.addFile("broken", std::string(3 * kCopyChunk, 'x'));
    payload.failRead("broken");
  }

  std::vector<CopyAhead::File> files(std::initializer_list<const char*> names) {
    std::vector<CopyAhead::File> list;
    for (const char* name : names) list.push_back({name, tmp / name});
    return list;
  }
};

TEST_F(CopyAheadTest, TakesWhatWasCopiedAheadAndLeavesExistingDestinationsForTheirTurn) {
  writeFile(tmp / "b", "old");
  EXPECT_FALSE(CopyAhead(payload, files({"b"})).active()) << "no thread when nothing can be copied ahead";
  CopyAhead ahead(payload, files({"a", "b", "c"}));
  EXPECT_TRUE(ahead.active());

  auto a = ahead.take(tmp / "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->error);
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->size, 12u);
  EXPECT_EQ(readFile(tmp / "a"), "content of a");

  EXPECT_FALSE(ahead.take(tmp / "b").has_value()) << "a destination that exists waits for its turn";
  EXPECT_EQ(readFile(tmp / "b"), "old");

  auto c = ahead.take(tmp / "c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(readFile(tmp / "c"), "content of c");
  EXPECT_FALSE(ahead.take(tmp / "c").has_value()) << "a result is handed over once";
  EXPECT_FALSE(ahead.take(tmp / "unknown").has_value());
}

// The first failure ends the copies ahead; whatever was copied ahead and
// not taken is gone once the CopyAhead ends, what was taken stays.
TEST_F(CopyAheadTest, AFailureEndsTheCopiesAheadAndUntakenFilesAreRemoved) {
  {
    CopyAhead ahead(payload, files({"a", "broken", "c"}));
    auto a = ahead.take(tmp / "a");
    ASSERT_TRUE(a.has_value());
    auto broken = ahead.take(tmp / "broken");
    ASSERT_TRUE(broken.has_value());
    EXPECT_EQ(broken->failure, FileCopyResult::Failure::Copy);
    EXPECT_EQ(broken->error.text(), "read broken: input/output error");
    EXPECT_FALSE(ahead.take(tmp / "c").has_value()) << "nothing is copied ahead after a failure";
  }
  EXPECT_EQ(readFile(tmp / "a"), "content of a");
  EXPECT_TRUE(fs::exists(tmp / "broken")) << "taken, so the caller's";
  EXPECT_FALSE(fs::exists(tmp / "c"));

  {
    CopyAhead ahead(payload, files({"b"}));
    // The sequence stops before b's turn.
  }
  EXPECT_FALSE(fs::exists(tmp / "b"));
}

}  // namespace
}  // namespace qv6
