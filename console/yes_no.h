// The y/N question, answered by one key read from the terminal.
#pragma once

#include <string_view>

namespace qv6 {

// Asks `question` followed by " [y/N] " in bold and reads one key from the
// controlling terminal in raw mode (no echo, no line editing, no signal
// keys). True exactly for 'y' or 'Y'; every other key, and a terminal that
// cannot be opened or read, answers no. The terminal's settings are restored
// before returning, and before a SIGINT, SIGTERM or SIGHUP that comes while
// the key is awaited takes its action (the answer is then no).
bool yesNo(std::string_view question);

}  // namespace qv6
