#include "console/console.h"

#include <cstdlib>

#include "base/stdout.h"
#include "files/read_file.h"

namespace qv6::console {
namespace {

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
  return "0";
}

struct Tag {
  std::string_view open;
  std::string_view sequence;
};
constexpr Tag kTags[] = {
    {"<green>", "\x1b[0;32m"},
    {"<red>", "\x1b[0;31m"},
    {"<yellow>", "\x1b[0;33m"},
};
constexpr std::string_view kClose = "</>";
constexpr std::string_view kReset = "\x1b[0m";

bool isTagNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
         c == ',' || c == ';';
}

// With colour off: drop every "<", optional "/", name characters, ">".
std::string stripTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '<') {
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '/') ++j;
      while (j < text.size() && isTagNameChar(text[j])) ++j;
      if (j < text.size() && text[j] == '>') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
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
                            return text && *text ? **text : std::string();
                          });
}

void setColour(bool on) { g_colour = on; }
bool colourOn() { return g_colour; }

std::string render(std::string_view text, bool colour) {
  if (text.find(kClose) == std::string_view::npos) return std::string(text);
  if (!colour) return stripTags(text);
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t i = 0;
  while (i < text.size()) {
    const Tag* tag = nullptr;
    if (text[i] == '<') {
      for (const auto& candidate : kTags) {
        if (text.substr(i, candidate.open.size()) == candidate.open) tag = &candidate;
      }
    }
    if (tag != nullptr) {
      std::size_t body = i + tag->open.size();
      std::size_t close = text.find(kClose, body);
      if (close != std::string_view::npos) {
        out += tag->sequence;
        out += text.substr(body, close - body);
        out += kReset;
        i = close + kClose.size();
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string styled(Style style, std::string_view text, bool colour) {
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", styleCodes(style), text);
}

void print(std::string_view text) { writeStdout(render(text, g_colour)); }

void printLine(std::initializer_list<std::string_view> parts) {
  writeStdout(render(joined(parts), g_colour) + '\n');
}

void printStyledText(Style style, std::string_view text) { writeStdout(styled(style, text, g_colour)); }

void printStyledLine(Style style, std::initializer_list<std::string_view> parts) {
  writeStdout(styled(style, joined(parts), g_colour) + '\n');
}

void printPlainLine(std::string_view text) { writeStdout(std::string(text) + '\n'); }

}  // namespace qv6::console
