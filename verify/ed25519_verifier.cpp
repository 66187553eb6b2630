/*
 * Verifies a detached signature by hashing the signed file with SHA-512 and passing the raw digest
 * to OpenSSL's Ed25519 as the message. Control runs from a path or an open descriptor through the
 * digest, the signature file and the two length checks to the signature check itself, and the
 * first failure is returned. The base64 key is decoded when a verifier is made, but its length is
 * judged only on use. That error carries a prefix by which callers can tell it from a failed
 * verification.
 */
#include "verify/ed25519_verifier.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/unique_fd.h"

namespace qv6::verify {
namespace {

// Reads are large enough to keep system-call overhead far below the cost of
// hashing, and small enough never to hold a meaningful part of the file.
constexpr std::size_t kChunk = 256 * 1024;

// Both the start of the fault text and what isFault() looks for, so other errors must not begin
// with it; the hash errors here start with "sha512: " or "SHA-512 of".
constexpr std::string_view kFaultMarker = "ed25519: ";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

class Verifier final : public Ed25519Verifier {
 public:
  explicit Verifier(std::vector<std::uint8_t> key) : key_(std::move(key)) {}

  Error VerifyFile(std::string_view signedPath, std::string_view signaturePath) const override {
    // Copied into a string because a string_view need not end in NUL, which the C call relies on.
    auto file = openFile(std::string(signedPath).c_str(), O_RDONLY);
    if (!file) return Error(fmt::format("SHA-512 of {} with error: {}", signedPath, file.error().text()), file.error());
    return VerifyOpenFile(file->get(), signaturePath);
  }

  Error VerifyOpenFile(int signedFd, std::string_view signaturePath) const override {
    // The digest comes first, so an unreadable signed file is reported even when the signature
    // file is missing too.
    auto digest = FileSHA512(signedFd);
    if (!digest) return digest.error();
    auto signature = readSignature(signaturePath);
    if (!signature) return signature.error();
    // A key of the wrong length is a fault of the program, reported as such
    // whatever the signature file holds.
    if (key_.size() != 32) return Error(fmt::format("{}bad public key length: {}", kFaultMarker, key_.size()));
    // Catches short files as well as longer ones, which arrive here as 65 bytes.
    if (signature->size() != kSignatureSize) return Error("invalid signature");

    const std::string_view message(reinterpret_cast<const char*>(digest->data()), digest->size());
    const std::string_view sig(reinterpret_cast<const char*>(signature->data()), signature->size());
    const std::string_view key(reinterpret_cast<const char*>(key_.data()), key_.size());
    return verifyEd25519(key, message, sig) ? Error() : Error("invalid signature");
  }

 private:
  // At most one byte more than a signature is read, so a signature file of
  // any other length is told apart without reading it whole; a FIFO or a
  // device is never waited on.
  static Result<std::vector<std::uint8_t>> readSignature(std::string_view path) {
    // O_NONBLOCK matters at the open itself, which would otherwise wait on a FIFO without a
    // writer. The type is then checked on the descriptor, so it is that of the very file being
    // read.
    auto file = openFile(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return file.error();
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return Error::fromErrno(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return Error("invalid signature");
    std::vector<std::uint8_t> bytes(kSignatureSize + 1);
    std::size_t have = 0;
    // A read may return less than asked for, so it goes on until the end of the file or a full
    // buffer.
    while (have < bytes.size()) {
      ssize_t n = ::read(file->get(), bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno, "read", path);
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    // The size now tells the file's length up to 65; left uncut, a proper 64-byte signature would
    // fail the length check.
    bytes.resize(have);
    return bytes;
  }

  std::vector<std::uint8_t> key_;
};

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this trims it: 44 characters for 32 bytes.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing and OpenSSL accepts none here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means valid; errors can be negative, which would pass as true without the comparison.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<Sha512Digest> FileSHA512(std::string_view path) {
  auto file = openFile(std::string(path).c_str(), O_RDONLY);
  if (!file) return Error(fmt::format("SHA-512 of {} with error: {}", path, file.error().text()), file.error());
  return FileSHA512(file->get());
}

Result<Sha512Digest> FileSHA512(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return Error("sha512: cannot initialise");
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> buffer(kChunk);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read");
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return Error("sha512: update failed");
    }
    // Moves on by what was really read, so a short read leaves no gap in the digest.
    offset += n;
  }
  Sha512Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return Error("sha512: final failed");
  }
  return digest;
}

Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  // The value of a base64 digit, or -1; '=' is handled by the loop before this is called.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // Works in groups of four characters. Empty text skips the loop and gives an empty result, not
  // an error.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int quad[4];
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t at = i + k;
      // A cut-off group is reported at the end of the text: "QUJ" gives byte 3.
      if (at >= text.size()) return illegal(text.size());
      char c = text[at];
      if (c == '=') {
        // Padding only in the last two places of the final quantum, and
        // nothing may follow it.
        if (k < 2 || (k == 2 && (at + 1 >= text.size() || text[at + 1] != '='))) return illegal(at);
        // Padding closes the text, so "QQ==QQ==" is refused at byte 4, where the second group
        // starts.
        if (i + 4 != text.size()) return illegal(i + 4);
        // One '=' at k = 3 gives 1, two from k = 2 give 2. The quad entries from k on stay unset,
        // and only the first 4 - padding are read below.
        padding = static_cast<int>(4 - k);
        break;
      }
      quad[k] = value(c);
      if (quad[k] < 0) return illegal(at);
    }
    const int kept = 4 - padding;
    std::uint32_t bits = 0;
    // Packs six bits a digit from bit 23 down. "QUI=" has the digits 16, 20 and 8, which make
    // 0x414200; three kept digits yield two bytes, 0x41 and 0x42.
    for (int k = 0; k < kept; ++k) bits |= static_cast<std::uint32_t>(quad[k]) << (18 - 6 * k);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (kept > 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (kept > 3) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

Result<std::unique_ptr<Ed25519Verifier>> NewEd25519Verifier(std::string_view publicKeyBase64) {
  auto key = decodeBase64(publicKeyBase64);
  if (!key) return key.error();
  // The key is moved in at whatever length it decoded to; VerifyOpenFile refuses any but 32 bytes.
  return std::unique_ptr<Ed25519Verifier>(std::make_unique<Verifier>(std::move(*key)));
}

// An empty error, meaning success, is no fault.
bool isFault(const Error& error) { return error && error.text().starts_with(kFaultMarker); }

}  // namespace qv6::verify
