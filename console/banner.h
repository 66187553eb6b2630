// The banner every run of `install` and `uninstall` prints first.
#pragma once

#include <string_view>

#include "base/version.h"

namespace qv6 {

// Prints "Quorvane v<kProductVersion> (linux-amd64) " and then `word` ("Installer" or
// "Uninstaller") with a line end, both in the banner style.
void printBanner(std::string_view word);

}  // namespace qv6
