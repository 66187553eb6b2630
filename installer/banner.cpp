/*
 * Prints the product banner: version and platform first, ending in a space, then the caller's
 * word.
 */
#include "installer/banner.h"

#include "installer/console.h"

namespace qv6 {

void printBanner(std::string_view word) {
  console::printStyled(console::Style::Banner, "Quorvane v{} ({}-{}) ", kProductVersion, "linux", "amd64");
  console::printStyledLine(console::Style::Banner, {word});
}

}  // namespace qv6
