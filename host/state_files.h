// The program's state folder (layout::kStateDir) and the files in it: the
// run journal and the installation's record are read and written here and
// nowhere else.
//
// The folder is made with mode 0700 when missing, and neither it nor a file
// in it is ever followed when it is a link: a link, folder, FIFO or other
// non-regular file at a file's name is refused ("open <path>: too many
// levels of symbolic links", "open <path>: not a regular file"), never read,
// written through or replaced; a link at the folder's own name is refused
// with the system's reason ("open <folder>: not a directory"). Writes are atomic and durable
// (files/atomic_file.h), files are created with mode 0600.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6 {

// The file `name` of `stateDir`; nullopt when it or the folder does not
// exist.
Result<std::optional<std::string>> readStateFile(const std::string& stateDir, std::string_view name);

// Replaces `name` in `stateDir` with `content`, making the folder when
// missing.
Error writeStateFile(const std::string& stateDir, std::string_view name, std::string_view content);

// Removes `name` from `stateDir`; nothing there is no error.
Error removeStateFile(const std::string& stateDir, std::string_view name);

}  // namespace qv6
