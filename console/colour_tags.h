// Colour tags: the inline markup that console lines and progress bars turn
// into terminal colour sequences, in two dialects with one renderer.
//
// A tag is the dialect's opening character, an optional "/", name
// characters and the closing character: "<green>", "</>", "[reset]".
//
// - Console lines use spans, "<green>DONE</>": a known tag colours the text
//   up to the next "</>" and is closed by a reset there. A text without "</>"
//   is left as it is. With colour off, a text that holds "</>" loses every
//   tag, whether its name is known or not.
// - Progress bars use marks, "[green]=[reset]": a known tag becomes its
//   sequence where it stands, other bracketed text (the bar's own brackets,
//   the times) stays, and a line in which a tag was replaced ends with a
//   reset. The bars colour whatever the console's colour decision.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv6 {

struct TagColour {
  std::string_view name;
  std::string_view sequence;
};

struct TagDialect {
  char open;
  char close;
  // Characters of a tag's name besides ASCII letters and digits.
  std::string_view nameChars;
  std::span<const TagColour> colours;
  // Spans: the tag that ends a coloured text. Empty for marks.
  std::string_view spanEnd;
};

inline constexpr std::string_view kColourReset = "\x1b[0m";

inline constexpr TagColour kConsoleColours[] = {
    {"green", "\x1b[0;32m"},
    {"red", "\x1b[0;31m"},
    {"yellow", "\x1b[0;33m"},
};
inline constexpr TagDialect kConsoleTags{'<', '>', "_=,;", kConsoleColours, "</>"};

inline constexpr TagColour kBarColours[] = {
    {"green", "\x1b[32m"},
    {"reset", kColourReset},
};
inline constexpr TagDialect kBarTags{'[', ']', "_-", kBarColours, ""};

// `text` with the tags of `dialect` rendered: replaced by their sequences
// when `colour` is on, removed when it is off (as described above).
std::string renderTags(std::string_view text, const TagDialect& dialect, bool colour);

}  // namespace qv6
