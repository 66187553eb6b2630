#include "standins/marlod_config.h"

#include <fmt/format.h>

#include "standins/files.h"

namespace qv6::standin {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What may follow a value: blanks and a comment.
bool onlyComment(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

// A dot or a quote fails here, which is what turns dotted keys, quoted keys and [a.b] headers into
// errors. The '.' in a full key is therefore the one between section and key.
bool bareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value at the start of `text`; only blanks and a comment may follow it.
Result<std::string> parseValue(std::string_view text) {
  if (text.empty()) return Error("missing value");
  if (text.front() == '"') {
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        if (!onlyComment(text.substr(i + 1))) return Error("unexpected text after value");
        return value;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      // Steps onto the escaped character, so an escaped quote does not end the string. A backslash
      // as the last character leaves the loop and counts as unterminated.
      if (++i == text.size()) break;
      switch (text[i]) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: return Error(fmt::format("unsupported escape \\{}", text[i]));
      }
    }
    return Error("unterminated string");
  }
  if (text.front() == '\'') {
    // A backslash is ordinary text here. For '' the closing quote is found at 1, so the length
    // below is 0 and the value is empty.
    std::size_t end = text.find('\'', 1);
    if (end == std::string_view::npos) return Error("unterminated string");
    if (!onlyComment(text.substr(end + 1))) return Error("unexpected text after value");
    return std::string(text.substr(1, end - 1));
  }
  if (text.front() == '[') {
    // One-line array: kept as raw text up to its closing bracket; strings in
    // it hold no brackets in the files this reads.
    std::size_t end = text.find(']');
    if (end == std::string_view::npos) return Error("unterminated array");
    if (!onlyComment(text.substr(end + 1))) return Error("unexpected text after value");
    return std::string(text.substr(0, end + 1));
  }
  if (text.front() == '{') return Error("inline tables are not supported");
  // Without a '#', hash is npos and substr takes the whole text. `5 # five` gives "5", while `5 6`
  // keeps an inner blank and is refused.
  std::size_t hash = text.find('#');
  std::string_view value = trim(text.substr(0, hash));
  if (value.empty()) return Error("missing value");
  if (value.find_first_of(" \t") != std::string_view::npos) return Error("unexpected text after value");
  return std::string(value);
}

}  // namespace

Result<TomlValues> parseTomlSubset(std::string_view text) {
  TomlValues values;
  std::string section;
  int number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The rest is set before the line is looked at, so that each `continue` below still advances.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      // A header such as [[x]] fails: after the first ']' a second one is left, which is no
      // comment.
      std::size_t end = line.find(']');
      if (end == std::string_view::npos || !onlyComment(line.substr(end + 1))) {
        return Error(fmt::format("line {}: malformed section header", number));
      }
      std::string_view name = trim(line.substr(1, end - 1));
      if (!bareKey(name)) return Error(fmt::format("line {}: unsupported section name", number));
      section = name;
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error(fmt::format("line {}: expected key = value", number));
    std::string_view key = trim(line.substr(0, eq));
    if (!bareKey(key)) return Error(fmt::format("line {}: unsupported key", number));
    auto value = parseValue(trim(line.substr(eq + 1)));
    if (!value) return Error(fmt::format("line {}: {}", number, value.error().text()));
    std::string fullKey = section.empty() ? std::string(key) : section + "." + std::string(key);
    // emplace keeps an existing entry and reports false, so a repeated key is an error instead of
    // an override, also when its section is opened a second time.
    if (!values.emplace(fullKey, std::move(*value)).second) {
      return Error(fmt::format("line {}: duplicate key {}", number, fullKey));
    }
  }
  return values;
}

Result<MarlodConfig> loadMarlodConfig(const std::string& path) {
  MarlodConfig config;
  config.path = absolutePath(path);
  auto text = readTextFile(config.path);
  if (!text) return text.error();
  auto values = parseTomlSubset(*text);
  if (!values) return Error(config.path + ": " + values.error().text());

  // An absent key and an empty value both come back as an empty string.
  auto get = [&](std::string_view key) -> std::string {
    auto it = values->find(key);
    return it == values->end() ? std::string() : it->second;
  };
  std::string workdir = get("dbserver.workdir");
  if (workdir.empty()) return Error(config.path + ": missing [dbserver] workdir");
  config.workdir = joinPath(parentFolder(parentFolder(config.path)), workdir);
  config.bind = get("dbserver.bind");
  // Only the exact text false, quoted or bare, turns this off; a missing key leaves it on.
  config.secure = get("dbserver.secure") != "false";
  config.serviceName = get("service.name");
  return config;
}

}  // namespace qv6::standin
