// Bounded whole-file reads of small files (state files, unit files, the
// kernel's one-line files), the one way the program reads a file into
// memory.
//
// The file is opened without following a link at its own name (a link
// there is refused: "open <path>: too many levels of symbolic links"),
// without waiting for a writer (a FIFO is opened, then refused) and without
// becoming the controlling terminal; only a regular file is read
// ("open <path>: not a regular file"). A file larger than `maxSize` is
// refused ("read <path>: file too large"), never cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6 {

// The largest state file a reader takes: far above any real journal or
// record, low enough that a planted giant is refused rather than read.
inline constexpr std::size_t kMaxStateFileSize = 64u << 20;

struct ReadOptions {
  std::size_t maxSize = kMaxStateFileSize;
  // The file must be trusted (files/trusted.h).
  bool trustedOnly = false;
  // The file must hold a secret: trusted and closed to group and others.
  bool secretOnly = false;
};

// The file `name` in the open folder `dirFd` (`path` names it in errors).
// nullopt when nothing is at the name.
Result<std::optional<std::string>> readFileAt(int dirFd, std::string_view name, std::string_view path,
                                              const ReadOptions& options = {});

// The same for a path; links in the folders above the file are followed.
// nullopt when the file or a folder above it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path, const ReadOptions& options = {});

}  // namespace qv6
