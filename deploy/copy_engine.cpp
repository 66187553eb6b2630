#include "deploy/copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "deploy/folder_copy.h"
#include "deploy/part_copy.h"
#include "files/copy_content.h"
#include "host/interrupt.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Runs a function when the scope is left, on every way out.
template <class F>
struct OnExit {
  F run;
  ~OnExit() { run(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// Finishes a bar when the scope is left.
struct FinishBar {
  ProgressBar& bar;
  ~FinishBar() { bar.finish(); }
};

// Creates or truncates a destination file, read-write, 0666 less the umask,
// and tells through `created` whether it was made new. A symbolic link at
// the name is not followed (the open fails with the system's text) and only
// a regular file is written, so nothing planted at a destination is written
// through; the non-blocking open keeps a FIFO there from holding the run.
Result<UniqueFd> createDestination(const std::string& path, bool* created = nullptr) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  // An exclusive create never follows a link either: anything at the name,
  // a link included, makes it fail with EEXIST and the plain open decides.
  auto fd = openFile(path.c_str(), kFlags | O_EXCL, 0666);
  const bool made = fd.ok();
  if (!fd && fd.error().sysErrno() == EEXIST) fd = openFile(path.c_str(), kFlags | O_TRUNC, 0666);
  if (!fd) return fd.error();
  if (created != nullptr) *created = made;
  if (made) return fd;
  if (auto err = requireRegularFile(fd->get(), path)) return err;
  return fd;
}

// Streams the whole of `file` into `fd`, chunk by chunk, advancing `bar`
// (when given) by each chunk's size; a file split into parts is copied
// part by part on up to `threads` threads, the bar advancing as parts end.
Error streamFile(PayloadFile& file, int fd, ProgressBar* bar, unsigned threads) {
  auto parts = file.parts();
  if (!parts) return parts.error();
  if (!parts->empty()) {
    return copyFileParts(file, *parts, fd, threads, [bar](std::uint64_t n) {
      if (bar != nullptr) bar->add(static_cast<std::int64_t>(n));
    });
  }
  for (;;) {
    if (auto err = interruption()) return err;
    auto copied = file.copyChunkTo(fd, kCopyChunk);
    if (!copied) return copied.error();
    if (*copied == 0) return {};
    if (bar != nullptr) bar->add(static_cast<std::int64_t>(*copied));
  }
}

CloseFunction g_close = ::close;

}  // namespace

CloseFunction replaceCloseForTesting(CloseFunction close) { return std::exchange(g_close, close); }

Error closeWrittenFile(UniqueFd& fd, const std::string& path) {
  if (!fd) return {};
  if (g_close(fd.release()) != 0) return Error::fromErrno(errno, "close", path);
  return {};
}

Error makeDirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Error::fromErrno(ENOENT, "mkdir", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(ENOTDIR, "mkdir", path);
  }
  // Make the parent first.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string::size_type slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    // Someone else may have made it meanwhile; a folder is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(saved, "mkdir", path);
  }
  return {};
}

bool localDirExists(const std::string& path) {
  logger::Trace("+localDirExists({})", path);
  OnExit done{[&] { logger::Trace("-localDirExists({})", path); }};
  if (path.empty()) {
    logger::Trace("localDirExists({}) => false (empty directory name)", path);
    return false;
  }
  if (path == ".") {
    logger::Trace("localDirExists({}) => true (. dir always exists)", path);
    return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger::Trace("localDirExists({}) => false (stat)", path);
    return false;
  }
  const bool isDir = S_ISDIR(st.st_mode);
  logger::Trace("localDirExists({}) => {}", path, isDir);
  return isDir;
}

bool localFileExists(const std::string& path) {
  logger::Trace("+localFileExists({})", path);
  OnExit done{[&] { logger::Trace("-localFileExists({})", path); }};
  if (path.empty()) {
    logger::Trace("localFileExists({}) => false (empty file name)", path);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger::Trace("localFileExists({}) => false (stat)", path);
    return false;
  }
  const bool isFile = !S_ISDIR(st.st_mode);
  logger::Trace("localFileExists({}) => {}", path, isFile);
  return isFile;
}

bool pathOccupied(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Error copyLocalFile(const std::string& source, const std::string& destination) {
  logger::Trace("+copyLocalFile({}, {})", source, destination);
  OnExit done{[&] { logger::Trace("-copyLocalFile({}, {})", source, destination); }};

  auto in = openFile(source.c_str(), O_RDONLY);
  if (!in) return in.error();

  struct stat from {};
  struct stat to {};
  if (::fstat(in->get(), &from) == 0 && ::stat(destination.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    return Error(fmt::format("copy {} to {}: source and destination are the same file", source, destination));
  }

  auto out = createDestination(destination);
  if (!out) return out.error();
  if (auto err = copyContent(in->get(), out->get(), source, destination)) return err;
  return closeWrittenFile(*out, destination);
}

FileCopyResult copyPayloadFile(const PayloadTree& payload, std::string_view source, const std::string& destination,
                               unsigned threads) {
  using Failure = FileCopyResult::Failure;
  FileCopyResult result;
  auto file = payload.open(source);
  if (!file) {
    result.failure = Failure::OpenSource;
    result.error = file.error();
    return result;
  }
  result.size = (*file)->info().size;
  auto out = createDestination(destination, &result.created);
  if (!out) {
    result.failure = Failure::CreateDestination;
    result.error = out.error();
    return result;
  }
  Error err = streamFile(**file, out->get(), nullptr, threads);
  if (!err) err = closeWrittenFile(*out, destination);
  if (err) {
    result.failure = Failure::Copy;
    result.error = std::move(err);
  }
  return result;
}

namespace {

// The Error line of a failed single-file copy; nothing for a success.
void logCopyFailure(const FileCopyResult& result, std::string_view source, const std::string& destination) {
  using Failure = FileCopyResult::Failure;
  switch (result.failure) {
    case Failure::None:
      break;
    case Failure::OpenSource:
      logger::Error("Error opening source file {}: {}", source, result.error.text());
      break;
    case Failure::CreateDestination:
      logger::Error("Error creating destination file {}: {}", destination, result.error.text());
      break;
    case Failure::Copy:
      logger::Error("Error copying file: {}", result.error.text());
      break;
  }
}

}  // namespace

Error logFileCopy(const FileCopyResult& result, std::string_view source, const std::string& destination) {
  logger::Trace("+copyFileWithoutProgress");
  logCopyFailure(result, source, destination);
  logger::Trace("-copyFileWithoutProgress");
  return result.error;
}

Error copyFileWithoutProgress(const PayloadTree& payload, std::string_view source, const std::string& destination) {
  return logFileCopy(copyPayloadFile(payload, source, destination), source, destination);
}

Error copyFileWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                           const BarOutput& bars, unsigned threads) {
  logger::Trace("+copyFileWithProgress");
  OnExit done{[] { logger::Trace("-copyFileWithProgress"); }};

  auto file = payload.open(source);
  if (!file) {
    logger::Error("Error opening source file {}: {}", source, file.error().text());
    return file.error();
  }
  // The size of an open payload file is known without a further call that
  // could fail.
  const PayloadEntryInfo info = (*file)->info();
  auto out = createDestination(destination);
  if (!out) {
    logger::Error("Error creating destination file {}: {}", destination, out.error().text());
    return out.error();
  }

  auto bar = ProgressBar::fileBar(source, static_cast<std::int64_t>(info.size), bars);
  FinishBar finish{bar};
  Error err = streamFile(**file, out->get(), &bar, threads);
  if (!err) err = closeWrittenFile(*out, destination);
  if (err) {
    logger::Error("Error copying file: {}", err.text());
    return err;
  }
  return {};
}

Error reportFileCopyWithProgress(const FileCopyResult& result, std::string_view source,
                                 const std::string& destination, const BarOutput& bars) {
  using Failure = FileCopyResult::Failure;
  logger::Trace("+copyFileWithProgress");
  OnExit done{[] { logger::Trace("-copyFileWithProgress"); }};
  // The bar is made once the destination was open, as in a copy in turn.
  const bool opened = result.failure == Failure::None || result.failure == Failure::Copy;
  if (!opened) {
    logCopyFailure(result, source, destination);
    return result.error;
  }
  auto bar = ProgressBar::fileBar(source, static_cast<std::int64_t>(result.size), bars);
  FinishBar finish{bar};
  if (result.error) {
    logCopyFailure(result, source, destination);
    return result.error;
  }
  bar.add(static_cast<std::int64_t>(result.size));
  return {};
}

Error copyDirWithProgress(const PayloadTree& payload, std::string_view source, const std::string& destination,
                          const BarOutput& bars, unsigned workers) {
  logger::Trace("+copyDirWithProgress");
  OnExit done{[] { logger::Trace("-copyDirWithProgress"); }};

  auto bar = ProgressBar::directoryBar(source, bars);
  FinishBar finish{bar};
  return copyDirUsingProgressBar(payload, bar, source, destination, workers);
}

Error copyDirUsingProgressBar(const PayloadTree& payload, ProgressBar& bar, std::string_view source,
                              const std::string& destination, unsigned workers) {
  return copyFolder(payload, bar, source, destination, workers);
}

}  // namespace qv6
