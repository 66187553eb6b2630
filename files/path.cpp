/*
 * Cleans paths by splitting them at slashes onto a stack of elements. joinPath sends what it joins
 * through cleanPath, while parentPath only cuts the text, so its result can still hold repeated
 * slashes or dots.
 */
#include "files/path.h"

#include <vector>

#include <fmt/format.h>

namespace qv6 {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // "a/../../b" pushes and pops a, keeps the second ".." and gives "../b"; "/../b" drops the
    // ".." and gives "/b".
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  out += fmt::format("{}", fmt::join(parts, "/"));
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view parent, std::string_view name) {
  if (parent.empty() && name.empty()) return {};
  if (parent.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(parent);
  return cleanPath(fmt::format("{}/{}", parent, name));
}

std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string parentPath(std::string_view path) {
  path = trimTrailingSlashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/x" the cut below would leave an empty string, so the root is returned.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace qv6
