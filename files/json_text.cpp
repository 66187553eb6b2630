#include "files/json_text.h"

#include <fmt/format.h>

namespace qv6 {
namespace {

constexpr char32_t kByteBase = 0x10FF00;  // U+10FF80..U+10FFFF stand for the bytes 0x80..0xFF

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point; 0 when it is not one.
std::size_t sequenceAt(std::string_view s, char32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool standsForByte(char32_t code) { return code >= kByteBase + 0x80 && code <= kByteBase + 0xFF; }

// Whether `text` needs encoding: invalid bytes, or characters of the range.
bool needsEncoding(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t n = sequenceAt(text.substr(i), code);
    if (n == 0 || standsForByte(code)) return true;
    i += n;
  }
  return false;
}

// The four bytes that encode a character of the range start with F4 8F.
bool mayHoldEncodedBytes(std::string_view text) { return text.find("\xF4\x8F") != std::string_view::npos; }

template <class Map>
Json mapStrings(const Json& value, const Map& map) {
  if (value.is_string()) return map(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mapStrings(item, map));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[map(key)] = mapStrings(item, map);
    return out;
  }
  return value;
}

bool anyString(const Json& value, bool (*test)(std::string_view)) {
  if (value.is_string()) return test(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const Json& item : value) {
      if (anyString(item, test)) return true;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (test(key) || anyString(item, test)) return true;
    }
  }
  return false;
}

// The parser's reason without its prefix ("[json.exception.parse_error.101]
// parse error at line 1, column 9: "), and where it stopped.
Error parseFailure(std::string_view input, const nlohmann::json::parse_error& e) {
  const std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
  if (offset >= input.size()) return Error(fmt::format("unexpected end of JSON at offset {}", input.size()));
  std::string reason = e.what();
  if (const auto colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
  // "; last read: '<text of the file>'" repeats the file, whose bytes may be
  // anything: left out.
  if (const auto read = reason.find("; last read: "); read != std::string::npos) {
    const auto expected = reason.find("; expected ", read);
    reason.erase(read, expected == std::string::npos ? std::string::npos : expected - read);
  }
  return Error(fmt::format("{} at offset {}", reason, offset));
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t n = sequenceAt(text.substr(i), code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string encodeBytes(std::string_view bytes) {
  if (!needsEncoding(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code = 0;
    std::size_t n = sequenceAt(bytes.substr(i), code);
    if (n != 0 && !standsForByte(code)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    if (n == 0) n = 1;
    for (std::size_t k = 0; k < n; ++k) appendUtf8(out, kByteBase + static_cast<unsigned char>(bytes[i + k]));
    i += n;
  }
  return out;
}

std::string decodeBytes(std::string_view text) {
  if (!mayHoldEncodedBytes(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    std::size_t n = sequenceAt(text.substr(i), code);
    if (n == 0) {
      out += text[i++];  // not from encodeBytes: kept as it is
      continue;
    }
    if (standsForByte(code)) {
      out += static_cast<char>(code - kByteBase);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string dumpJson(const Json& doc, int indent) {
  const auto encode = [](const std::string& s) { return encodeBytes(s); };
  try {
    if (anyString(doc, needsEncoding)) return mapStrings(doc, encode).dump(indent);
    return doc.dump(indent);
  } catch (const nlohmann::json::exception&) {
    // Unreachable once every string is valid UTF-8; never let it end the run.
    return doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string dumpJsonLine(const Json& doc) {
  const std::string compact = dumpJson(doc);
  std::string out;
  out.reserve(compact.size() + compact.size() / 8);
  bool inString = false, escaped = false;
  for (char c : compact) {
    out += c;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ',' || c == ':') {
      out += ' ';
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  // Text from before strings were encoded: its raw bytes can only be inside
  // strings (JSON's own syntax is ASCII), so encoding the whole text first
  // gives the same strings back.
  const std::string encoded = isValidUtf8(text) ? std::string() : encodeBytes(text);
  const std::string_view input = encoded.empty() ? text : std::string_view(encoded);
  if (input.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error(input.empty() ? "empty file" : "blank file");
  }
  Json doc;
  try {
    doc = Json::parse(input);
  } catch (const nlohmann::json::parse_error& e) {
    return parseFailure(input, e);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  const auto decode = [](const std::string& s) { return decodeBytes(s); };
  if (anyString(doc, [](std::string_view s) { return mayHoldEncodedBytes(s); })) return mapStrings(doc, decode);
  return doc;
}

}  // namespace qv6
