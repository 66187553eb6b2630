// Standard output of the program.
//
// Console lines, progress bars and the console form of the log all reach
// standard output through these functions, unbuffered, so that their order
// on screen is the order in which they were written.
//
// Nobody may be reading any more (a pipe whose reader has ended, a closed
// terminal): a failed write is never an error of the run. The program
// ignores SIGPIPE, so such a write returns EPIPE instead of ending the
// process, and the run goes on without its console; the first failure is
// handed to the failure handler once, so that it can be logged.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace qv6 {

// Writes `text` to standard output with write(2). The first failure of the
// process is passed to the failure handler (if one is set), once; later
// failures are ignored.
void writeStdout(std::string_view text);

// The same, for the console form of the log, which writes under the log's
// lock: a failure is recorded (a later writeStdout failure still reports
// it) but never calls the handler, which may itself write to the log.
void writeStdoutForLog(std::string_view text);

// Writes `text` to standard error with write(2); failures are ignored.
void writeStderr(std::string_view text);

// Called with the first failed write to standard output, on the writing
// thread.
void setStdoutFailureHandler(std::function<void(const Error&)> handler);

}  // namespace qv6
