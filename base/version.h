// The product version the program was built for (the build's QV6_VERSION)
// and the comparison of version texts.
#pragma once

#include <string_view>

#include "base/error.h"

#ifndef QV6_VERSION_TEXT
#define QV6_VERSION_TEXT "6.2.60"
#endif

namespace qv6 {

inline constexpr std::string_view kProductVersion = QV6_VERSION_TEXT;
inline constexpr std::string_view kPlatform = "linux-amd64";

// Compares two versions numerically per dot-separated part ("6.10" is newer
// than "6.9"); a missing part counts as 0 ("6.2" equals "6.2.0"). Returns
// a negative number, 0 or a positive number as `a` is older than, equal to or
// newer than `b`. An error when either is not one or more dot-separated
// decimal numbers: "invalid version \"<text>\"".
Result<int> compareVersions(std::string_view a, std::string_view b);

// Empty when `text` is a version compareVersions takes; else its error.
Error checkVersion(std::string_view text);

}  // namespace qv6
