// Ed25519 verification of a file's detached signature.
//
// The signed message is not the file's bytes but the 64-byte SHA-512 digest
// of its whole content; the signature file holds the raw 64-byte signature
// (R then S, RFC 8032). Verification is pure Ed25519: no context, no
// pre-hashing by the verifier. This component knows only keys, files and
// signatures and writes no log lines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv6::verify {

using Sha512Digest = std::array<std::uint8_t, 64>;

// The SHA-512 digest of the file's content. An open failure is returned as
// "SHA-512 of <path> with error: <open error>" with the open error as cause;
// a read failure is returned unchanged.
Result<Sha512Digest> FileSHA512(std::string_view path);

// The same for an open descriptor, read from offset 0 to its end with
// positioned reads (the descriptor's offset is not used).
Result<Sha512Digest> FileSHA512(int fd);

// Decodes standard base64 with '=' padding; the error reads
// "illegal base64 data at input byte N".
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

// Standard base64 with '=' padding.
std::string encodeBase64(std::string_view bytes);

class Ed25519Verifier {
 public:
  virtual ~Ed25519Verifier() = default;

  // Empty when the signature in `signaturePath` verifies for the digest of
  // `signedPath`. Failures: the digest's error, the signature file's open or
  // read error, "invalid signature", or a fault (see isFault).
  virtual Error VerifyFile(std::string_view signedPath, std::string_view signaturePath) const = 0;

  // The same for a signed file that is already open.
  virtual Error VerifyOpenFile(int signedFd, std::string_view signaturePath) const = 0;
};

// A verifier for the base64 text of a 32-byte public key. Only the base64
// decoding is checked here; a key of the wrong length is a fault reported
// by VerifyFile.
Result<std::unique_ptr<Ed25519Verifier>> NewEd25519Verifier(std::string_view publicKeyBase64);

// Whether an error of VerifyFile is an internal fault (for example a public
// key that is not 32 bytes long) rather than a verification failure. Its
// text is the fault's own ("ed25519: bad public key length: 31").
bool isFault(const Error& error);

// Pure Ed25519 (RFC 8032): whether the raw 64-byte `signature` is valid for
// `message` under the raw 32-byte `publicKey`. A key or signature of another
// length is simply not valid.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// The signature file is read with a bounded read: a larger file cannot be a
// signature and is never read whole.
inline constexpr std::size_t kSignatureSize = 64;

}  // namespace qv6::verify
