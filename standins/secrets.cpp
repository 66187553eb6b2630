/*
 * Turns passwords and setup codes into forms fit for storing, and checks a password against its
 * stored form. hashPassword and verifyPassword share derive, and the salt and iteration count
 * travel inside the stored text, so existing entries still verify after the default count changes.
 * Raw bytes are carried in std::string, with toHex and fromHex at the border to text.
 */
#include "standins/secrets.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace qv6::standin {
namespace {

constexpr std::size_t kSaltBytes = 16;
// verifyPassword accepts only stored keys of this length, so a change here invalidates existing
// hashes.
constexpr std::size_t kKeyBytes = 32;

Result<std::string> derive(std::string_view password, std::string_view salt, int iterations) {
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Error("PBKDF2 failed");
  }
  return key;
}

bool fromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    // Both digits must be consumed: "4g" stops after one and fails the end check. On failure `out`
    // may hold the bytes decoded so far.
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return false;
    out += static_cast<char>(value);
  }
  return true;
}

}  // namespace

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Error("random generator failed");
  }
  return bytes;
}

std::string toHex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return hex;
}

Result<std::string> hashPassword(std::string_view password, int iterations) {
  auto salt = randomBytes(kSaltBytes);
  if (!salt) return salt.error();
  auto key = derive(password, *salt, iterations);
  if (!key) return key.error();
  return fmt::format("pbkdf2-sha256${}${}${}", iterations, toHex(*salt), toHex(*key));
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  // Empty fields are kept, so "a$$b" has three parts and a stray '$' breaks the count of four.
  for (std::size_t start = 0;;) {
    std::size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // Refuses trailing characters ("12x"), numbers too large for int, and counts below 1.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1) return false;
  std::string salt, expected;
  if (!fromHex(parts[2], salt) || !fromHex(parts[3], expected) || expected.size() != kKeyBytes) return false;
  auto key = derive(password, salt, iterations);
  return key && sameSecret(*key, expected);
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> newSetupCode() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = randomBytes(15);  // 120 bits, exactly 24 base32 characters
  if (!bytes) return bytes.error();
  std::string code;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : *bytes) {
    // Only the low `bits` bits are still unread; older ones drift up and fall off. The first byte
    // gives 8 bits, so one character and 3 left; the second makes 11, so two characters and 1
    // left. Every fifth byte ends on 0, so no padding is needed.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      code += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return code;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qv6::standin
