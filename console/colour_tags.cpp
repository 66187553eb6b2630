/*
 * Copies a text from left to right while replacing or dropping the tags of a dialect. At each
 * position a tag is parsed first and then looked up among the dialect's colours; what is not
 * handled as a tag is copied one character at a time, so malformed markup survives. Whether the
 * dialect has an end tag selects between spans and marks.
 */
#include "console/colour_tags.h"

#include <optional>

namespace qv6 {
namespace {

struct Tag {
  std::size_t length;
  bool closing;  // "</name>"
  std::string_view name;
};

bool isNameChar(char c, const TagDialect& dialect) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         dialect.nameChars.find(c) != std::string_view::npos;
}

// The tag that starts at `at`, if one does.
std::optional<Tag> tagAt(std::string_view text, std::size_t at, const TagDialect& dialect) {
  if (text[at] != dialect.open) return std::nullopt;
  std::size_t i = at + 1;
  const bool closing = i < text.size() && text[i] == '/';
  if (closing) ++i;
  const std::size_t name = i;
  while (i < text.size() && isNameChar(text[i], dialect)) ++i;
  // "<a b>" stops at the blank and is no tag. An empty name is accepted, which is what makes "</>"
  // one.
  if (i == text.size() || text[i] != dialect.close) return std::nullopt;
  return Tag{i + 1 - at, closing, text.substr(name, i - name)};
}

// The colour an opening tag names; nullptr for any other tag.
const TagColour* colourOf(const Tag& tag, const TagDialect& dialect) {
  if (tag.closing) return nullptr;
  for (const TagColour& colour : dialect.colours) {
    if (colour.name == tag.name) return &colour;
  }
  return nullptr;
}

}  // namespace

std::string renderTags(std::string_view text, const TagDialect& dialect, bool colour) {
  const bool spans = !dialect.spanEnd.empty();
  if (spans && text.find(dialect.spanEnd) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 32);
  bool replaced = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto tag = tagAt(text, i, dialect)) {
      if (!colour) {
        i += tag->length;
        continue;
      }
      if (const TagColour* known = colourOf(*tag, dialect)) {
        const std::size_t body = i + tag->length;
        if (!spans) {
          out += known->sequence;
          replaced = true;
          i = body;
          continue;
        }
        // Without an end tag further on, a known tag falls through and is copied literally.
        if (const std::size_t end = text.find(dialect.spanEnd, body); end != std::string_view::npos) {
          out += known->sequence;
          // The body is not parsed again: in "<red>a<green>b</>" the inner "<green>" is printed as
          // it stands.
          out += text.substr(body, end - body);
          out += kColourReset;
          i = end + dialect.spanEnd.size();
          continue;
        }
      }
    }
    out += text[i++];
  }
  if (replaced) out += kColourReset;
  return out;
}

}  // namespace qv6
