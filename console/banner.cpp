/*
 * Writes one styled line in two pieces: the version without a line end, then the word.
 */
#include "console/banner.h"

#include "console/console.h"

namespace qv6 {

void printBanner(std::string_view word) {
  console::printStyled(console::Style::Banner, "Quorvane v{} ({}-{}) ", kProductVersion, "linux", "amd64");
  console::printStyledLine(console::Style::Banner, {word});
}

}  // namespace qv6
