// Secrets of the stand-ins: random material, password hashes, one-time codes.
//
// Passwords are never stored in clear. They are kept as
//   pbkdf2-sha256$<iterations>$<salt, hex>$<derived key, hex>
// (PBKDF2-HMAC-SHA256, 16 random salt bytes, 32-byte key). The setup security
// code is a one-time code of 120 random bits; it is stored as its SHA-256
// digest (hex), which is enough for a code of that strength and lets a check
// run in constant time without keeping the code itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6::standin {

inline constexpr int kPbkdf2Iterations = 600000;

// `count` bytes from the OpenSSL random generator.
Result<std::string> randomBytes(std::size_t count);

// Lower-case hexadecimal form of `bytes`.
std::string toHex(std::string_view bytes);

// The stored form of `password` (format above), with a fresh salt.
Result<std::string> hashPassword(std::string_view password, int iterations = kPbkdf2Iterations);

// True when `password` matches the stored form; false for a malformed one.
bool verifyPassword(std::string_view password, std::string_view stored);

// SHA-256 digest of `text`, hex.
std::string sha256Hex(std::string_view text);

// A fresh setup security code: 24 characters of the base32 alphabet
// (A-Z, 2-7), safe in a URL query without escaping.
Result<std::string> newSetupCode();

// Constant-time comparison of two secrets (false when lengths differ).
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace qv6::standin
