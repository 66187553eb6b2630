/*
 * Compares dotted versions part by part as numbers, checking each pair in both directions, and
 * then checks that malformed text is refused with an error quoting it.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace qv6 {
namespace {

TEST(CompareVersions, NumericPerPart) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  // Missing parts count as zero, so "6.2" equals "6.2.0", and 6.10.0 beats 6.9.9 because 10 is
  // more than 9. The last row holds the largest unsigned 64-bit value.
  const Row rows[] = {
      {"6.2.60", "6.2.60", 0},  {"6.2.60", "6.2.61", -1}, {"6.10.0", "6.9.9", 1},  {"6.2", "6.2.0", 0},
      {"6.2.0.1", "6.2", 1},    {"7", "6.99.99", 1},      {"6.02.1", "6.2.1", 0},  {"0.0.1", "0.0.0.9", 1},
      {"18446744073709551615", "18446744073709551614", 1},
  };
  for (const Row& row : rows) {
    auto order = compareVersions(row.a, row.b);
    ASSERT_TRUE(order) << row.a << " " << row.b << ": " << order.error().text();
    // Only the sign of the result is compared, so its magnitude is free.
    EXPECT_EQ(*order > 0 ? 1 : (*order < 0 ? -1 : 0), row.order) << row.a << " vs " << row.b;
    auto reverse = compareVersions(row.b, row.a);
    ASSERT_TRUE(reverse);
    EXPECT_EQ(*reverse > 0 ? 1 : (*reverse < 0 ? -1 : 0), -row.order) << row.b << " vs " << row.a;
  }
}

TEST(CompareVersions, RefusesWhatIsNotDottedNumbers) {
  // The twenty nines are well formed but exceed 64 bits.
  for (const char* bad : {"", ".", "6.", ".6", "6..2", "6.2-rc1", "v6.2", "6.2 ", "-1", "6.+2", "99999999999999999999"}) {
    auto order = compareVersions(bad, "6.2.60");
    ASSERT_FALSE(order) << '"' << bad << '"';
    EXPECT_EQ(order.error().text(), std::string("invalid version \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace qv6
