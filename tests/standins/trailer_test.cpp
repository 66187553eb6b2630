// The text a lane build appends to a stand-in after its ELF image.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "standins/standin_tree.h"
#include "standins/trailer.h"

namespace qv6::testing {
namespace {

TEST(Trailer, IsWhatFollowsTheElfImage) {
  ScopedTempDir tmp;
  const std::string exe = tmp / "qv6-webrest";
  std::filesystem::copy_file(kWebrest, exe);
  auto none = standin::programTrailer(exe);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, "");

  const std::string appended = "\nqv6-standin-version=6.2.63\nqv6-standin-exit-after=2\n";
  std::ofstream(exe, std::ios::app | std::ios::binary) << appended;
  auto trailer = standin::programTrailer(exe);
  ASSERT_TRUE(trailer) << trailer.error().text();
  EXPECT_EQ(*trailer, appended);

  // Only a whole ELF file has a trailer.
  const std::string image = readFile(exe);
  // `image` already holds the appended text. The 64-byte case keeps just the ELF64 header, so the
  // program headers are gone; the last case removes the appended text and one byte more, because
  // without that extra byte the file would be whole again.
  const struct {
    std::string content;
    std::string error;
  } broken[] = {
      {"#!/bin/sh\nqv6-standin-exit-after=2\n", "not a 64-bit ELF file"},
      {image.substr(0, 64), "truncated ELF program header"},
      {image.substr(0, image.size() - appended.size() - 1), "truncated ELF section header"},
  };
  for (const auto& c : broken) {
    auto result = standin::elfTrailer(c.content);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST(Trailer, ExitAfterSeconds) {
  // The key must fill the line up to "=", so a leading "x-" or a trailing "-x" makes it a foreign
  // line. 86400 passes while 0 and 86401 fail, which pins both ends of the range.
  const struct {
    std::string trailer;
    std::optional<unsigned> seconds;
    std::string error;
  } cases[] = {
      {"", std::nullopt, ""},
      {"\nqv6-standin-version=6.2.63\n", std::nullopt, ""},
      {"\nqv6-standin-version=6.2.63\nqv6-standin-exit-after=2\n", 2, ""},
      {"qv6-standin-exit-after=86400", 86400, ""},
      {"qv6-standin-exit-after=30\nqv6-standin-exit-after=2\n", 2, ""},  // the last line wins
      {"x-qv6-standin-exit-after=2\nqv6-standin-exit-after-x=2\n", std::nullopt, ""},
      {"qv6-standin-exit-after=0\n", std::nullopt, "qv6-standin-exit-after=0: not a whole number of seconds from 1 to 86400"},
      {"qv6-standin-exit-after=2s\n", std::nullopt, "qv6-standin-exit-after=2s: not a whole number of seconds from 1 to 86400"},
      {"qv6-standin-exit-after=\n", std::nullopt, "qv6-standin-exit-after=: not a whole number of seconds from 1 to 86400"},
      {"qv6-standin-exit-after=86401\n", std::nullopt,
       "qv6-standin-exit-after=86401: not a whole number of seconds from 1 to 86400"},
  };
  for (const auto& c : cases) {
    auto seconds = standin::exitAfterSeconds(c.trailer);
    if (c.error.empty()) {
      ASSERT_TRUE(seconds) << c.trailer << ": " << seconds.error().text();
      EXPECT_EQ(*seconds, c.seconds) << c.trailer;
    } else {
      ASSERT_FALSE(seconds) << c.trailer;
      EXPECT_EQ(seconds.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace qv6::testing
