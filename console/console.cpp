/*
 * Takes the colour decision and writes text to standard output according to it. Tagged text passes
 * through renderTags, styled text is wrapped as a whole in one sequence with its tags left
 * untouched, and plain lines skip both. The decision is held in one process-wide flag that
 * initColour sets and the printing functions read.
 */
#include "console/console.h"

#include <cstdlib>

#include "base/stdout.h"
#include "console/colour_tags.h"
#include "files/read_file.h"

namespace qv6::console {
namespace {

// Not atomic, so initColour has to run before another thread prints.
bool g_colour = false;

bool nonEmpty(const char* value) { return value != nullptr && *value != '\0'; }

std::string_view styleCodes(Style style) {
  switch (style) {
    case Style::Banner: return "93;1";
    case Style::Headline: return "92;1";
    case Style::Bold: return "1";
    case Style::Error: return "97;41";
    case Style::Success: return "1;32";
    case Style::Info: return "0;32";
  }
  // Reached only by a value outside the enum; 0 is the terminal's reset code.
  return "0";
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out += ' ';
    out += part;
    first = false;
  }
  return out;
}

}  // namespace

bool decideColour(const EnvLookup& env, const std::function<std::string()>& procVersion) {
  // Tested first, so NO_COLOR wins over FORCE_COLOR. A variable that is set but empty does not
  // count here or in the next test.
  if (nonEmpty(env("NO_COLOR"))) return false;
  if (nonEmpty(env("TERM")) || nonEmpty(env("COLORTERM")) || nonEmpty(env("FORCE_COLOR"))) return true;
  if (const char* program = env("TERM_PROGRAM"); program != nullptr) {
    static constexpr std::string_view kColourTerminals[] = {"Apple_Terminal", "iTerm.app", "vscode", "Hyper",
                                                            "WezTerm",        "mintty",    "Tabby",  "ghostty"};
    for (auto known : kColourTerminals) {
      if (known == program) return true;
    }
  }
  if (const char* emulator = env("TERMINAL_EMULATOR"); emulator != nullptr &&
                                                        std::string_view(emulator) == "JetBrains-JediTerm") {
    return true;
  }
  if (env("WSL_DISTRO_NAME") != nullptr && procVersion().find("Microsoft") != std::string::npos) return true;
  return false;
}

void initColour() {
  g_colour = decideColour([](const char* name) { return std::getenv(name); },
                          [] {
                            auto text = readFile("/proc/version", {.maxSize = 64 * 1024});
                            // Either level of the result can be empty; both then give an empty
                            // text, in which the WSL test finds nothing.
                            return text && *text ? **text : std::string();
                          });
}

bool colourOn() { return g_colour; }

std::string styled(Style style, std::string_view text, bool colour) {
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", styleCodes(style), text);
}

void print(std::string_view text) { writeStdout(renderTags(text, kConsoleTags, g_colour)); }

void printLine(std::initializer_list<std::string_view> parts) {
  // The line end is added after rendering and goes out in the same write as the text.
  writeStdout(renderTags(joined(parts), kConsoleTags, g_colour) + '\n');
}

void printStyledText(Style style, std::string_view text) { writeStdout(styled(style, text, g_colour)); }

void printStyledLine(Style style, std::initializer_list<std::string_view> parts) {
  writeStdout(styled(style, joined(parts), g_colour) + '\n');
}

void printPlainLine(std::string_view text) { writeStdout(std::string(text) + '\n'); }

}  // namespace qv6::console
