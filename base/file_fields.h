// The fields of a file list as the payload manifest and the installation's
// record write them: modes as octal text, safe relative paths, hex digests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6 {

// Permission bits as four octal digits ("0755").
std::string modeText(unsigned mode);

// Back from octal text; an error ("invalid mode \"<text>\"") for anything
// but octal digits of a value up to 07777.
Result<unsigned> parseModeText(std::string_view text);

// True for a safe relative path: not empty, not absolute, no "", "." or ".."
// element, no NUL.
bool isSafeRelativePath(std::string_view path);

// True for 64 lower-case hex digits (a SHA-256 digest).
bool isSha256Hex(std::string_view text);

}  // namespace qv6
