// Whether an open file or folder may be trusted by a program running as
// root: owned by the running user and writable by nobody else. A state file
// that another user can write, or a folder in which another user can
// replace files, could make the program act on what that user wrote.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv6 {

// Errors: "<path>: owned by user <n>, not by the user running setup",
// "<path>: writable by group or others (mode <octal>)", or the fstat error.
Error requireTrusted(int fd, std::string_view path);

// A file that holds a secret: trusted, and no permission at all for group or
// others. "<path>: readable by group or others (mode <octal>), a secret
// file must be mode 0600 or 0400" besides the errors above.
Error requireSecret(int fd, std::string_view path);

}  // namespace qv6
