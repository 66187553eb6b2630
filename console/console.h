// Console output: styles, markers and the three ways of printing through
// the colour-tag renderer (console/colour_tags.h, the console's dialect).
// Everything goes to standard output.
//
// The colour decision is taken once, from the environment only; whether
// standard output is a terminal plays no part.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv6::console {

// Markers from which the sequences build their lines.
inline constexpr std::string_view kStep = "<green>::</>";
inline constexpr std::string_view kDone = "<green>DONE</>";
inline constexpr std::string_view kError = "<red>ERROR</>";
inline constexpr std::string_view kFail = "<red>FAIL</>";
inline constexpr std::string_view kWarning = "<yellow>WARNING</>";
inline constexpr std::string_view kDetail = "<red>!!</>";
inline constexpr std::string_view kWarningDetail = "<yellow>!!</>";
inline constexpr std::string_view kNotice = "<yellow>**</>";
inline constexpr std::string_view kStop = "<red>::</>";

enum class Style { Banner, Headline, Bold, Error, Success, Info };

// Looks up an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The colour decision for an environment. `procVersion` supplies the text of
// /proc/version (asked only for the WSL test).
bool decideColour(const EnvLookup& env, const std::function<std::string()>& procVersion);

// Takes the colour decision from the process environment; called once at
// start. Until then colour is off.
void initColour();

// The decision initColour took.
bool colourOn();

// Wraps `text` in the style's sequence (colour on) or leaves it bare.
std::string styled(Style style, std::string_view text, bool colour);

// print: one text, rendered, no line end.
void print(std::string_view text);

// print line: parts joined by single blanks, rendered, then a line end.
void printLine(std::initializer_list<std::string_view> parts);

// print formatted: formatted, then rendered, no line end.
template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  print(fmt::format(format, std::forward<Args>(args)...));
}

// print-styled formatted: formatted, wrapped in the style, no line end.
template <class... Args>
void printStyled(Style style, fmt::format_string<Args...> format, Args&&... args);

// print-styled line: parts joined by single blanks, wrapped in the style,
// then a line end.
void printStyledLine(Style style, std::initializer_list<std::string_view> parts);

// A line written as it is: no rendering, no style.
void printPlainLine(std::string_view text);

void printStyledText(Style style, std::string_view text);

template <class... Args>
void printStyled(Style style, fmt::format_string<Args...> format, Args&&... args) {
  printStyledText(style, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qv6::console
