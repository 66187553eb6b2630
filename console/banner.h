// The banner every run of `install` and `uninstall` prints first.
#pragma once

#include <string_view>

namespace qv6 {

inline constexpr std::string_view kProductVersion = "6.2.60";

// Prints "Quorvane v6.2.60 (linux-amd64) " and then `word` ("Installer" or
// "Uninstaller") with a line end, both in the banner style.
void printBanner(std::string_view word);

}  // namespace qv6
