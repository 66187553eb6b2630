// The running program's own executable file.
//
// The setup program carries its payload inside its own executable and signs
// that whole file. Both the signature check and the payload reader read the
// file through one descriptor, opened once, so that they see the same bytes
// (the inode that is running), even if the file at its path is replaced
// while the program runs.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qv6 {

class SelfImage {
 public:
  // Opens the file behind `exeLink` read-only and resolves its real path
  // (all symbolic links followed). Errors: "open <link>: <reason>",
  // "realpath <link>: <reason>".
  static Result<SelfImage> open(const std::string& exeLink);

  // The running program's image (/proc/self/exe), opened on the first call
  // and kept open for the life of the process. Later calls return the same
  // result, error included.
  static const Result<SelfImage>& running();

  [[nodiscard]] int fd() const noexcept { return fd_->get(); }
  // The descriptor, for readers that must keep it open as long as they live.
  [[nodiscard]] const std::shared_ptr<const UniqueFd>& sharedFd() const noexcept { return fd_; }

  // The absolute path of the executable file, links resolved
  // ("/home/op/qv6-setup" when started through a link in PATH).
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // The detached signature beside the executable: path() + ".sig".
  [[nodiscard]] std::string signaturePath() const { return path_ + ".sig"; }

 private:
  SelfImage(std::shared_ptr<const UniqueFd> fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::shared_ptr<const UniqueFd> fd_;
  std::string path_;
};

}  // namespace qv6
