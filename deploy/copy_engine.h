// File-system primitives of the deployment: existence tests on host paths,
// copies from the payload tree to the host (with and without progress bars)
// and one host-to-host copy.
//
// Created folders request mode 0755 and created files 0666, both reduced by
// the umask. A destination file that exists is truncated and rewritten in
// place and keeps its permission bits; nothing deletes a destination first
// and nothing sets an execute bit. Payload copies log their failures at
// Error and return the underlying error unchanged; apart from the progress
// bars nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/cpu_quota.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "console/progress_bar.h"

namespace qv6 {

// Bytes handed to PayloadFile::copyChunkTo at a time.
inline constexpr std::size_t kCopyChunk = 32 * 1024;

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

// Copies the payload folder `source` with everything below it to the host
// folder `destination` under one directory bar, which is finished on every
// way out. Returns the first failure; what was copied before it stays. Up
// to `workers` files are copied at once.
Error copyDirWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                          const BarOutput& bars = BarOutput::standard(), unsigned workers = workerThreadLimit());

// The worker of copyDirWithProgress: makes `destination` (with missing
// parents), raises the bar's maximum by the number of entries of each folder
// as it is entered, copies depth first in name order and advances the bar by
// one per entry done. Up to `workers` files are copied at once; the bar and
// the log see exactly the serial walk (deploy/folder_copy.h).
Error copyDirUsingProgressBar(const PayloadTree& payload, ProgressBar& bar, std::string_view source,
                              const std::string& destination, unsigned workers = workerThreadLimit());

// Copies one payload file under a file bar, which is finished on every way
// out once made. A file split into parts (a large Zstandard entry) is
// decompressed on up to `threads` threads, each part written at its offset;
// the bar advances by the bytes done.
Error copyFileWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                           const BarOutput& bars = BarOutput::standard(), unsigned threads = workerThreadLimit());

// Copies one payload file without a bar.
Error copyFileWithoutProgress(const PayloadTree& payload, std::string_view source, const std::string& destination);

// The outcome of copying one payload file, kept apart from its log lines so
// that the copy can run on a worker thread and be reported later, in walk
// order.
struct FileCopyResult {
  enum class Failure { None, OpenSource, CreateDestination, Copy };
  Failure failure = Failure::None;
  Error error;
  bool created = false;     // the destination did not exist before this copy
  std::uint64_t size = 0;   // the source's size, once it is open
};

// copyFileWithoutProgress without its log lines; safe to call from several
// threads at once. A file split into parts is copied on up to `threads`
// threads.
FileCopyResult copyPayloadFile(const PayloadTree& payload, std::string_view source, const std::string& destination,
                               unsigned threads = 1);

// Writes the log lines of copyFileWithoutProgress for `result` and returns
// its error.
Error logFileCopy(const FileCopyResult& result, std::string_view source, const std::string& destination);

// copyFileWithProgress for a copy that has already run (copyPayloadFile,
// ahead of its turn): the same log lines, and a file bar, made once the
// destination was open, that shows the whole copy at once.
Error reportFileCopyWithProgress(const FileCopyResult& result, std::string_view source,
                                 const std::string& destination, const BarOutput& bars = BarOutput::standard());

// Copies a host file to a host path (the kernel copies file to file where
// it can). Logs nothing but its trace lines; the caller reports failures.
// Refuses, without touching either, a destination that is the source file
// itself, which truncating would destroy.
Error copyLocalFile(const std::string& source, const std::string& destination);

// Closes a file the deployment wrote and reports what close(2) reports:
// some file systems (NFS, some FUSE ones, a thin-provisioned disk that is
// full) report a failed write-back only there, and a copy whose data never
// arrived must not count as done. "close <path>: <the system's text>".
// Every copy above closes its destination through it before it succeeds.
Error closeWrittenFile(UniqueFd& fd, const std::string& path);

// Replaces the close(2) that closeWrittenFile calls and returns the one
// before; tests use it to make a close fail as such file systems do.
using CloseFunction = int (*)(int);
CloseFunction replaceCloseForTesting(CloseFunction close);

// Makes the folder `path` with all missing parents, each requesting `mode`
// (less the umask); an existing folder is accepted as it is. Fails with
// "mkdir <path>: not a directory" when something else is in the way.
Error makeDirAll(const std::string& path, unsigned mode = 0755);

}  // namespace qv6
