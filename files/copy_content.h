// Copying the content of one open file into another.
#pragma once

#include <string>

#include "base/error.h"

namespace qv6 {

// Copies the rest of `in` into `out`: in the kernel with copy_file_range
// where the file systems allow it, otherwise through a buffer. `source` and
// `destination` name the files in errors ("read <source>: …", "write
// <destination>: …", "copy_file_range <destination>: …").
Error copyContent(int in, int out, const std::string& source, const std::string& destination);

}  // namespace qv6
