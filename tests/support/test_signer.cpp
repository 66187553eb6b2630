/*
 * Makes Ed25519 keys and signatures with OpenSSL and holds the text and digest helpers that tests
 * compare against. Both constructors pass their key through own, and the other methods borrow it
 * with pkey. Signing a file hashes its content with SHA-512 and then signs the 64 digest bytes as
 * an ordinary message.
 */
#include "support/test_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qv6::testing {
namespace {

EVP_PKEY* pkey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Takes ownership of the key and turns a null one into an exception for both constructors. The
// deleter restores the type that shared_ptr<void> hides, so copies of a TestSigner share one key.
std::shared_ptr<void> own(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("ed25519 key");
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

}  // namespace

TestSigner::TestSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // A failed step leaves key null, so the context is freed first and own throws afterwards.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  key_ = own(key);
}

TestSigner::TestSigner(const std::array<std::uint8_t, 32>& privateKey)
    : key_(own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()))) {}

std::string TestSigner::publicKey() const {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey(key_), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1) {
    throw std::runtime_error("ed25519 public key");
  }
  return raw;
}

std::string TestSigner::publicKeyBase64() const { return base64(publicKey()); }

std::string TestSigner::sign(std::string_view message) const {
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest type is null and the whole message goes in with one
  // call.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size != 64) throw std::runtime_error("ed25519 sign");
  return signature;
}

std::string TestSigner::signFileDigest(const std::string& path) const { return sign(sha512(readFile(path))); }

void TestSigner::writePrivateKeyPem(const std::string& path) const {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("open " + path);
  const int ok = PEM_write_PrivateKey(out, pkey(key_), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  if (ok != 1) throw std::runtime_error("write " + path);
}

std::string sha512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha512(),
                 nullptr) != 1) {
    throw std::runtime_error("sha512");
  }
  return digest;
}

std::string base64(std::string_view data) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a zero byte: 32
  // bytes need 4 * 11 + 1 = 45, of which the resize keeps 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index before the start of kDigits.
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // An odd last digit is dropped: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace qv6::testing
