/*
 * Converts and checks the text fields of file lists by looking at characters only; the file system
 * is not consulted, so a path that passes may still be missing or lead through a symbolic link.
 */
#include "base/file_fields.h"

#include <algorithm>
#include <fmt/format.h>

namespace qv6 {

std::string modeText(unsigned mode) { return fmt::format("{:04o}", mode); }

Result<unsigned> parseModeText(std::string_view text) {
  const Error invalid("invalid mode \"" + std::string(text) + "\"");
  // Five characters leave room for one more leading zero ("00755") and keep the sum far from
  // overflow: "77777" becomes 32767, which the range check below refuses.
  if (text.empty() || text.size() > 5) return invalid;
  unsigned mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return invalid;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (mode > 07777) return invalid;
  return mode;
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // The empty part catches "a//b" and also "a/", where start ends up at the end of the text.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace qv6
