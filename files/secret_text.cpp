/*
 * Reads one secret from a file or from an open descriptor, at most 4096 bytes either way, and
 * passes the raw text through oneLine. Owner and mode are checked for the file only, by readFile.
 */
#include "files/secret_text.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "files/read_file.h"

namespace qv6 {
namespace {

constexpr std::size_t kMaxSecret = 4096;

Result<std::string> oneLine(std::string text, const std::string& what) {
  // The order matters: "pw\r\n" loses both characters, while "pw\n\n" keeps one line end and is
  // refused below.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return Error(fmt::format("{}: empty", what));
  for (unsigned char c : text) {
    if (c == '\n') return Error(fmt::format("{}: more than one line", what));
    if (c < 0x20 || c == 0x7f) return Error(fmt::format("{}: a control character in the secret", what));
  }
  return text;
}

}  // namespace

Result<std::string> readSecretFile(const std::string& path) {
  auto text = readFile(path, {.maxSize = kMaxSecret, .trustedOnly = true, .secretOnly = true});
  if (!text) return text.error();
  if (!*text) return Error::fromErrno(ENOENT, "open", path);
  return oneLine(std::move(**text), path);
}

Result<std::string> readSecretLine(int fd, const std::string& what) {
  std::string text;
  for (;;) {
    char c = 0;
    // Read byte by byte, so that nothing after the line end is taken from the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", what);
    if (n == 0 || c == '\n') break;
    if (text.size() == kMaxSecret) return Error::fromErrno(EFBIG, "read", what);
    text.push_back(c);
  }
  return oneLine(std::move(text), what);
}

}  // namespace qv6
