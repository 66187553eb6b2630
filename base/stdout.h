// Standard output of the program.
//
// Console lines, progress bars and the console form of the log all reach
// standard output through this one function, unbuffered, so that their
// order on screen is the order in which they were written.
#pragma once

#include <string_view>

namespace qv6 {

// Writes `text` to standard output with write(2); failures are ignored, as
// console writes are never checked.
void writeStdout(std::string_view text);

// Writes `text` to standard error with write(2); failures are ignored.
void writeStderr(std::string_view text);

}  // namespace qv6
