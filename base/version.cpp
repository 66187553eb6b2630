/*
 * Splits version texts into numbers and compares them part by part; compareVersions and
 * checkVersion share partsOf, so they accept the same texts.
 */
#include "base/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace qv6 {
namespace {

Result<std::vector<std::uint64_t>> partsOf(std::string_view text) {
  std::vector<std::uint64_t> parts;
  const Error invalid("invalid version \"" + std::string(text) + "\"");
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is no digit: "2-rc" gives 2 with end short of
    // the part, which is refused. A number too large for 64 bits sets ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return invalid;
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

Result<int> compareVersions(std::string_view a, std::string_view b) {
  auto left = partsOf(a);
  if (!left) return left.error();
  auto right = partsOf(b);
  if (!right) return right.error();
  const std::size_t n = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < n; ++i) {
    // "6.2" against "6.2.1" finds 6 and 6, 2 and 2, then 0 against 1, and returns -1.
    const std::uint64_t l = i < left->size() ? (*left)[i] : 0;
    const std::uint64_t r = i < right->size() ? (*right)[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

Error checkVersion(std::string_view text) {
  auto parts = partsOf(text);
  return parts ? Error() : parts.error();
}

}  // namespace qv6
