// Ed25519 keys and signatures made at test time (OpenSSL), in the shapes the
// setup program reads: the public key as base64 text, raw 64-byte signatures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv6::testing {

class TestSigner {
 public:
  // A fresh random key pair.
  TestSigner();
  // The key pair of a 32-byte private key (RFC 8032 test vectors).
  explicit TestSigner(const std::array<std::uint8_t, 32>& privateKey);

  // Standard base64 of the 32-byte public key (44 characters).
  [[nodiscard]] std::string publicKeyBase64() const;
  // The raw public key.
  [[nodiscard]] std::string publicKey() const;
  // Pure Ed25519 signature of `message`, 64 raw bytes.
  [[nodiscard]] std::string sign(std::string_view message) const;
  // Signature of the SHA-512 digest of the file's content: what a release
  // places beside the program.
  [[nodiscard]] std::string signFileDigest(const std::string& path) const;
  // Writes a PEM file of the private key (for the openssl command line).
  void writePrivateKeyPem(const std::string& path) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// SHA-512 of `data`, 64 raw bytes.
std::string sha512(std::string_view data);
// Standard base64 with padding.
std::string base64(std::string_view data);
// Lower-case hex.
std::string hex(std::string_view data);
// Bytes of a hex text.
std::string unhex(std::string_view text);

}  // namespace qv6::testing
