// Which signing key a host trusts, and how that trust moves to a new key.
//
// The self-signature proves that the program is whole; the key that proves
// it travels inside the program. So the host remembers (pins) the
// fingerprint of the key that verified the installed program, and a later
// program signed with another key is accepted only when it carries rotation
// statements leading from the pinned key to its own, or when the operator
// names its fingerprint (--trust-key) after checking it with its maker.
//
// The trust text carried by the program (its trust block, see
// verify/trust_block.h), one item per line:
//
//   key <base64 of the program's 32-byte Ed25519 public key>
//   rotate <old key> <new key> <valid from version> <revoked> <signature>
//   ...
//
// A rotation statement names the old and the new public key (base64), the
// first product version the new key may sign, the fingerprints it revokes
// ("-" for none, else comma-separated) and the old key's Ed25519 signature
// (base64) of rotationMessage() over the other four fields. A chain of
// statements, each signed by its predecessor's new key, rotates several
// times; statements that do not continue the chain from the pinned key are
// passed over (a program may carry the whole history).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv6 {

// SHA-256 of the raw 32-byte public key, lower-case hex (64 characters).
std::string keyFingerprint(std::string_view rawPublicKey);

struct KeyRotation {
  std::string oldKey;  // raw 32 bytes
  std::string newKey;  // raw 32 bytes
  std::string validFrom;  // product version
  std::vector<std::string> revoked;  // fingerprints
  std::string signature;  // raw 64 bytes, by oldKey over rotationMessage()

  bool operator==(const KeyRotation&) const = default;
};

struct TrustText {
  std::string key;  // raw 32 bytes: the key the program's signature verifies with
  std::vector<KeyRotation> rotations;
};

// What the old key signs: a fixed prefix, then the fields as they stand on
// the statement's line.
std::string rotationMessage(const KeyRotation& rotation);

// The statement's line, without line end.
std::string rotationLine(const KeyRotation& rotation);

// Errors name the line: "trust text line 2: ...".
Result<TrustText> parseTrustText(std::string_view text);

// What the host pins after a run, and why.
struct KeyPin {
  enum class How {
    Same,      // the pinned key signed this program
    First,     // nothing was pinned: this program's key is pinned now
    Rotated,   // rotation statements lead from the pinned key to this one
    Trusted,   // the operator named this key with --trust-key
  };
  How how = How::Same;
  std::string fingerprint;           // the program's key, pinned from now on
  std::optional<std::string> previous;  // the key pinned before, when it differs
  std::vector<std::string> revoked;  // every fingerprint revoked on the host from now on
};

// The decision for a run of the program with `trust`, of product version
// `version`, on a host that pins `pinned` (nothing when the record names no
// key) and has revoked `revoked`; `trustKey` is --trust-key, refused
// whenever it is not this program's key. The error is the refusal's text,
// naming both fingerprints.
Result<KeyPin> decideKeyPin(const TrustText& trust, std::string_view version, const std::optional<std::string>& pinned,
                            const std::vector<std::string>& revoked, const std::optional<std::string>& trustKey);

}  // namespace qv6
