// File-system primitives of the deployment on host paths: existence tests,
// making folders, creating and closing the files the copies write, path
// joining, and the one host-to-host copy. The copies from the payload tree
// build on them (deploy/file_copy.h, deploy/folder_copy.h).
//
// Created folders request mode 0755 and created files 0666, both reduced by
// the umask. A destination file that exists is truncated and rewritten in
// place and keeps its permission bits; nothing deletes a destination first
// and nothing sets an execute bit. Nothing here logs but the trace lines of
// the existence tests and of copyLocalFile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qv6 {

// True when `path` names a folder (symbolic links followed); "." is a folder
// without asking the file system. Any status failure reads as false.
bool localDirExists(const std::string& path);

// True when `path` names anything but a folder (symbolic links followed).
// Any status failure reads as false.
bool localFileExists(const std::string& path);

// True when anything, a symbolic link included (not followed), is at
// `path`, or when that cannot be told; false only when nothing is there.
// Copies made ahead of their turn use it to leave existing destinations
// alone; it writes no log lines.
bool pathOccupied(const std::string& path);

// The mode of a written file when the payload records none.
inline constexpr unsigned kDefaultFileMode = 0644;

// Creates or truncates the host file `path`, read-write, and gives it
// exactly `mode` (fchmod, whatever the umask and the bits an existing file
// had), before anything is written to it; tells through `created` whether
// it was made new. A symbolic
// link at the name is not followed (the open fails with the system's text)
// and only a regular file is written, so nothing planted at a destination
// is written through; a FIFO there does not hold the call.
Result<UniqueFd> createDestination(const std::string& path, unsigned mode = kDefaultFileMode,
                                   bool* created = nullptr);

// Copies a host file to a host path (the kernel copies file to file where
// it can). Logs nothing but its trace lines; the caller reports failures.
// Refuses, without touching either, a destination that is the source file
// itself, which truncating would destroy.
Error copyLocalFile(const std::string& source, const std::string& destination);

// Closes a file the deployment wrote and reports what close(2) reports:
// some file systems (NFS, some FUSE ones, a thin-provisioned disk that is
// full) report a failed write-back only there, and a copy whose data never
// arrived must not count as done. "close <path>: <the system's text>".
// Every copy of the deployment closes its destination through it before it
// succeeds.
Error closeWrittenFile(UniqueFd& fd, const std::string& path);

// Replaces the close(2) that closeWrittenFile calls and returns the one
// before; tests use it to make a close fail as such file systems do.
using CloseFunction = int (*)(int);
CloseFunction replaceCloseForTesting(CloseFunction close);

// Makes the folder `path` with all missing parents, each given exactly
// `mode` whatever the umask; an existing folder is accepted as it is. Fails with
// "mkdir <path>: not a directory" when something else is in the way.
Error makeDirAll(const std::string& path, unsigned mode = 0755);

}  // namespace qv6
