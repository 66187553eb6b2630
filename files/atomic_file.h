// The one durable writer of whole files: the state files, the Web/REST unit
// and the uninstaller's copy.
//
// A reader sees the old file or the new one, never a part: the content goes
// to a new file in the same folder (".<name>.<pid>-<n>.tmp", created
// exclusively, never through a link), which gets its exact mode with
// fchmod (the umask plays no part), is written, fsynced and closed (a
// failed close fails the write: NFS and full thin disks report there), then
// renamed over the name, and the folder is fsynced so that the rename
// survives a power cut. On any failure the new file is removed again and the
// old one stays. Errors name the call and the path it concerns: "open
// <temporary>", "write <temporary>", "fsync <temporary>", "close
// <temporary>", "rename <folder>/<name>", "fsync <folder>".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6 {

struct AtomicWriteOptions {
  // The new file's permission bits, set exactly.
  unsigned mode = 0644;
  // What is at the name now: true refuses anything but a regular file (a
  // link "open <path>: too many levels of symbolic links", anything else
  // "open <path>: not a regular file"), so a state file is never replaced by
  // following a plant; false lets the rename replace whatever non-folder is
  // there, a planted link included, without writing through it.
  bool refuseNonRegular = true;
  // The folder itself: opened without following a link at its own name
  // ("open <folder>: not a directory").
  bool folderNoFollow = false;
  // The folder must be trusted (files/trusted.h): owned by the running user
  // and writable by nobody else; the file at the name too, when there is one.
  bool trustedOnly = false;
  // Made with this mode when missing (and its entry in its parent made
  // durable); nullopt: a missing folder is an error.
  std::optional<unsigned> makeFolder;
};

// Writes `content` into the new file's descriptor; `path` names that file in
// errors. Returns the first failure.
using FileFiller = std::function<Error(int fd, const std::string& path)>;

// Replaces `folder`/`name` with `content`, atomically and durably.
Error writeFileAtomic(const std::string& folder, std::string_view name, std::string_view content,
                      const AtomicWriteOptions& options);

// The same with content that `fill` writes (a copy too large to hold).
Error writeFileAtomic(const std::string& folder, std::string_view name, const FileFiller& fill,
                      const AtomicWriteOptions& options);

}  // namespace qv6
