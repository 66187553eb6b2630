/*
 * Plans a synthetic payload from a seed, writes it to temporary directories and measures the
 * result. Full-size figures are checked on the plan alone, so the roughly 306 MB are not written
 * to disk. The writing tests scale file sizes down by a factor, which leaves the number of files
 * and folders as planned. The same seed goes to the planner and the writer, since both the tree
 * and the file contents are expected to depend on it.
 */
#include "bench/make_payload.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv6::bench {
namespace {

using qv6::testing::readFile;
using qv6::testing::ScopedTempDir;

// Every file of the tree below `dir`, by relative path.
std::map<std::string, std::string> readTree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Relative paths let trees in different temporary directories compare equal, and the map's
    // sorting removes the unspecified order of directory iteration.
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dir).string()] = readFile(e.path().string());
  }
  return files;
}

// The production figures, written out here rather than taken from the
// generator so that a wrong table there shows.
TEST(MakePayloadTest, PlanHasTheProductionShapeForAnySeed) {
  for (std::uint64_t seed : {1, 77}) {
    auto plan = planPayload(seed);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plannedFigures(*plan, "", 1.0), (TreeFigures{1636, 612, 306'582'490}));
    EXPECT_EQ(plannedFigures(*plan, "roots/admin", 1.0), (TreeFigures{1228, 564, 90'016'550}));
    EXPECT_EQ(plannedFigures(*plan, "roots/setup", 1.0), (TreeFigures{106, 10, 11'611'813}));
    EXPECT_EQ(plannedFigures(*plan, "roots/superadmin", 1.0), (TreeFigures{150, 15, 11'562'864}));
    EXPECT_EQ(plannedFigures(*plan, "roots/webclient", 1.0), (TreeFigures{145, 15, 11'208'568}));
    // These seven files and the four roots above make up the whole: 1228 + 106 + 150 + 145 + 7 =
    // 1636 files, and their sizes add up to 306,582,490 bytes.
    const std::map<std::string, std::uint64_t> fixed = {
        {"marlod", 39'801'016},  {"qv6-webrest", 38'244'536},       {"qv6-wrk", 104'050'872},
        {"marlod.toml", 1'879},  {"qvseula.pdf", 63'147},            {"templates/notification.html", 21'240},
        {"templates/notification.txt", 5}};
    for (const auto& [path, size] : fixed) EXPECT_EQ(plannedFigures(*plan, path, 1.0), (TreeFigures{1, 0, size})) << path;
    for (const auto& f : plan->files) EXPECT_EQ(f.content == Content::Program, f.path.find('.') == std::string::npos) << f.path;
  }
}

TEST(MakePayloadTest, WritesEveryEntryAtScaleAndChecksWhatItWrote) {
  constexpr double kScale = 0.001;
  auto plan = planPayload(5);
  ASSERT_TRUE(plan);
  ScopedTempDir dir;
  ASSERT_FALSE(writePayload(*plan, dir.path(), kScale, 5));
  EXPECT_FALSE(checkWrittenPayload(*plan, dir.path(), kScale));

  auto whole = measureTree(dir / "data");
  ASSERT_TRUE(whole);
  std::uint64_t bytes = 0;
  // Sizes are rounded file by file, so scaling the total instead could give a different sum. The
  // 5-byte template rounds to 0 bytes but still counts as a file.
  for (const auto& f : plan->files) bytes += static_cast<std::uint64_t>(std::llround(static_cast<double>(f.size) * kScale));
  EXPECT_EQ(*whole, (TreeFigures{1636, 611, bytes}));
  EXPECT_EQ(readFile(dir / "data/linux_amd64/marlod").size(), 39'801u);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  EXPECT_EQ(readFile(dir / "data/linux_amd64/marlod").substr(0, 4), "\x7f" "ELF");

  // Writing never mixes into an existing tree, and the check sees a loss.
  EXPECT_TRUE(writePayload(*plan, dir.path(), kScale, 5));
  ASSERT_EQ(::unlink((dir / "data/linux_amd64/templates/notification.html").c_str()), 0);
  const Error err = checkWrittenPayload(*plan, dir.path(), kScale);
  ASSERT_TRUE(err);
  // The templates folder had two files, so removing one leaves the count of 1 that the error
  // reports.
  EXPECT_NE(err.text().find("/templates: 1 files"), std::string::npos) << err.text();
}

TEST(MakePayloadTest, SameSeedSameBytesOtherSeedOtherTree) {
  constexpr double kScale = 0.0005;
  ScopedTempDir a, b, c;
  for (auto [dir, seed] : {std::pair{&a, 9}, {&b, 9}, {&c, 10}}) {
    auto plan = planPayload(seed);
    ASSERT_TRUE(plan);
    ASSERT_FALSE(writePayload(*plan, dir->path(), kScale, seed));
  }
  const auto first = readTree(a.path());
  EXPECT_EQ(first.size(), 1636u);
  EXPECT_EQ(first, readTree(b.path()));
  const auto other = readTree(c.path());
  EXPECT_NE(first, other);
  // Trees could differ in their paths alone; comparing one file present in both shows that the
  // seed changes contents too.
  EXPECT_NE(first.at("data/linux_amd64/marlod"), other.at("data/linux_amd64/marlod"));
}

}  // namespace
}  // namespace qv6::bench
