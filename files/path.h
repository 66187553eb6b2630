// Host paths as text: joining, lexical cleaning and trimming. Nothing here
// touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace qv6 {

// The shortest path naming the same place by lexical rules alone: repeated
// and trailing slashes dropped, "." elements removed, ".." removing the
// element before it ("/.." stays "/"); "." for an empty result.
std::string cleanPath(std::string_view path);

// `parent` and `name` joined with a slash and cleaned; either may be empty
// (the other is cleaned alone), both empty give "".
std::string joinPath(std::string_view parent, std::string_view name);

// `path` without trailing slashes, "/" kept whole: "/opt/x//" -> "/opt/x".
std::string_view trimTrailingSlashes(std::string_view path);

// Everything before the last slash: "/var/lib/x" -> "/var/lib", "/x" -> "/",
// "x" -> ".". Trailing slashes are trimmed first.
std::string parentPath(std::string_view path);

}  // namespace qv6
