#include "base/stdout.h"

#include <unistd.h>

#include "base/unique_fd.h"

namespace qv6 {

void writeStdout(std::string_view text) { (void)writeAll(STDOUT_FILENO, text.data(), text.size()); }

void writeStderr(std::string_view text) { (void)writeAll(STDERR_FILENO, text.data(), text.size()); }

}  // namespace qv6
