// JSON text of the program's state files and of every `--json` output: one
// codec, built on nlohmann-json, that takes any bytes and cannot throw.
//
// File names, node names and the output of programs are bytes, and not all
// bytes are UTF-8, which JSON text must be. Such strings are written in a
// reversible form: every byte that is not part of a valid UTF-8 sequence
// (strictly: no overlong form, no surrogate, nothing above U+10FFFF) is
// written as the private-use character U+10FF00 + byte (U+10FF80 to
// U+10FFFF, since only bytes from 0x80 can be invalid), and a character of
// that range in the original is written the same way, byte by byte, so that
// reading maps every character of the range back to its byte and gives the
// original bytes exactly. Valid UTF-8 outside that range (nearly every text)
// is written unchanged. The result is valid JSON and valid UTF-8 that any
// reader (python3 -m json.tool, jq) takes; a reader that knows the rule gets
// the bytes back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv6 {

using Json = nlohmann::ordered_json;

// True when `text` is valid UTF-8 (RFC 3629).
bool isValidUtf8(std::string_view text);

// `bytes` in the reversible form above: always valid UTF-8.
std::string encodeBytes(std::string_view bytes);

// The bytes that `encodeBytes` made `text` from (the reverse mapping).
std::string decodeBytes(std::string_view text);

// `doc` as JSON text, every string and key in the reversible form; `indent`
// as nlohmann's dump (-1: one line). Never throws.
std::string dumpJson(const Json& doc, int indent = -1);

// `doc` on one line with a space after every ',' and ':' outside strings,
// as Python's json.dumps writes it: {"kind": "update", "step": "x"}.
std::string dumpJsonLine(const Json& doc);

// The document in `text`, every string and key decoded back to its bytes.
// Errors: "empty file", "blank file", "unexpected end of JSON at offset
// <n>", or the parser's reason followed by "at offset <n>". Text written before strings
// were encoded (raw bytes inside strings) is read the same way.
Result<Json> parseJson(std::string_view text);

}  // namespace qv6
