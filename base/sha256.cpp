/*
 * Computes SHA-256 digests through OpenSSL's EVP calls, from memory in one piece or from a
 * descriptor in chunks; both ways end in finish, which turns the raw bytes into hex.
 */
#include "base/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace qv6 {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// The high half of each byte comes first, so 0x3a gives "3a".
std::string hexOf(const unsigned char* digest, unsigned size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// Ends the digest: the context takes no more data unless it is initialised again.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  return hexOf(digest, size);
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  Ctx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

// On success a file's offset is left at its end, so a caller that wants to read the content again
// has to seek back first.
Result<std::string> sha256OfFd(int fd, std::string_view path) {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot set up a digest");
  // 256 KiB: large enough for few system calls, small enough for many threads.
  constexpr std::size_t kChunk = 256 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kChunk);
    // A signal that arrives before any byte was read is not a failure; the read is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  return finish(ctx.get());
}

}  // namespace qv6
