/*
 * Parses the trust text a program carries and decides whether a host may accept that program's
 * signing key. Parsing turns base64 fields into raw bytes and refuses the whole text at the first
 * malformed line, so the decision works on checked lengths and versions. The decision compares
 * fingerprints, walks the rotation statements from the pinned key and returns either a new pin or
 * the refusal. Nothing is stored here: the caller gets the pin as a value.
 */
#include "verify/key_trust.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/sha256.h"
#include "base/version.h"
#include "verify/ed25519_verifier.h"

namespace qv6 {
namespace {

// Part of the signed bytes: changing it makes every existing rotation signature fail to verify.
constexpr std::string_view kMessagePrefix = "qv6-setup key rotation 1\n";

// Standard base64 of exactly `size` bytes.
Result<std::string> rawOf(std::string_view text, std::size_t size, std::string_view what) {
  auto bytes = verify::decodeBase64(text);
  if (!bytes) return Error(fmt::format("{}: {}", what, bytes.error().text()));
  // The length is checked after decoding, so a well-formed base64 text of the wrong size is
  // refused too.
  if (bytes->size() != size) return Error(fmt::format("{}: {} bytes, not {}", what, bytes->size(), size));
  return std::string(bytes->begin(), bytes->end());
}

// Upper-case digits are refused because fingerprints are compared as plain strings with the
// lower-case output of keyFingerprint().
bool isFingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Two spaces in a row give an empty word, which then counts as a field; one trailing space adds
// none. The views point into the caller's text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Result<KeyRotation> parseRotation(const std::vector<std::string_view>& w) {
  // The word "rotate" is w[0], so five fields make six words.
  if (w.size() != 6) return Error(fmt::format("a rotation has 5 fields, not {}", w.size() - 1));
  KeyRotation r;
  auto oldKey = rawOf(w[1], 32, "old key");
  if (!oldKey) return oldKey.error();
  auto newKey = rawOf(w[2], 32, "new key");
  if (!newKey) return newKey.error();
  r.oldKey = std::move(*oldKey);
  r.newKey = std::move(*newKey);
  if (auto err = checkVersion(w[3])) return err;
  r.validFrom = std::string(w[3]);
  if (w[4] != "-") {
    std::string_view list = w[4];
    std::size_t at = 0;
    // The bound is inclusive so that a trailing comma leaves an empty last piece, which is
    // refused. Two fingerprints take 129 characters: at goes 0, 65, 130 and the loop ends.
    while (at <= list.size()) {
      const std::size_t end = std::min(list.find(',', at), list.size());
      const std::string_view fingerprint = list.substr(at, end - at);
      if (!isFingerprint(fingerprint)) return Error(fmt::format("not a key fingerprint: \"{}\"", fingerprint));
      r.revoked.emplace_back(fingerprint);
      at = end + 1;
    }
  }
  auto signature = rawOf(w[5], 64, "signature");
  if (!signature) return signature.error();
  r.signature = std::move(*signature);
  return r;
}

}  // namespace

std::string keyFingerprint(std::string_view rawPublicKey) { return sha256Hex(rawPublicKey); }

std::string rotationMessage(const KeyRotation& r) {
  return fmt::format("{}{} {} {} {}", kMessagePrefix, verify::encodeBase64(r.oldKey), verify::encodeBase64(r.newKey), r.validFrom,
                     r.revoked.empty() ? std::string("-") : fmt::format("{}", fmt::join(r.revoked, ",")));
}

std::string rotationLine(const KeyRotation& r) {
  // Cutting the prefix off the signed message keeps the line's four fields identical to the bytes
  // the signature covers.
  return fmt::format("rotate {} {}", rotationMessage(r).substr(kMessagePrefix.size()), verify::encodeBase64(r.signature));
}

Result<TrustText> parseTrustText(std::string_view text) {
  TrustText trust;
  bool haveKey = false;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Blank lines count as well, so the number in an error matches the line in the text.
    ++number;
    if (line.empty()) continue;
    const std::vector<std::string_view> w = words(line);
    auto fail = [&](std::string_view why) { return Error(fmt::format("trust text line {}: {}", number, why)); };
    // A non-empty line yields at least one word, so w[0] exists; a leading space makes it empty
    // and the line an unknown item.
    if (w[0] == "key") {
      if (haveKey) return fail("a second key");
      if (w.size() != 2) return fail("a key line has one field");
      auto key = rawOf(w[1], 32, "key");
      if (!key) return fail(key.error().text());
      trust.key = std::move(*key);
      haveKey = true;
    } else if (w[0] == "rotate") {
      auto rotation = parseRotation(w);
      if (!rotation) return fail(rotation.error().text());
      trust.rotations.push_back(std::move(*rotation));
    } else {
      return fail(fmt::format("unknown item \"{}\"", w[0]));
    }
  }
  if (!haveKey) return Error("trust text: no key");
  return trust;
}

Result<KeyPin> decideKeyPin(const TrustText& trust, std::string_view version, const std::optional<std::string>& pinned,
                            const std::vector<std::string>& revoked, const std::optional<std::string>& trustKey) {
  KeyPin pin;
  pin.fingerprint = keyFingerprint(trust.key);
  pin.revoked = revoked;
  // Looks in pin.revoked, not in the parameter, so it also sees the fingerprints added after the
  // walk.
  auto isRevoked = [&pin](const std::string& fingerprint) {
    return std::find(pin.revoked.begin(), pin.revoked.end(), fingerprint) != pin.revoked.end();
  };
  auto refuseRevoked = [&] {
    return Error(fmt::format("This setup program is signed with key {}, which was revoked on this host",
                             pin.fingerprint));
  };
  // Comes before the --trust-key and pin checks, so neither can bring back a revoked key.
  if (isRevoked(pin.fingerprint)) return refuseRevoked();
  // The operator checked a key with its maker: any other is not the one.
  if (trustKey && *trustKey != pin.fingerprint) {
    return Error(fmt::format("--trust-key {} is not the key of this setup program ({})", *trustKey, pin.fingerprint));
  }
  if (!pinned) {
    pin.how = KeyPin::How::First;
    return pin;
  }
  // The default How::Same stands and previous stays empty; the rotation statements are not
  // consulted.
  if (*pinned == pin.fingerprint) return pin;
  pin.previous = *pinned;

  // Follow the statements from the pinned key; every link must be signed by
  // the key it leaves and allow this program's version.
  std::string current = *pinned;
  std::vector<std::string> newlyRevoked;
  for (std::size_t i = 0; i < trust.rotations.size(); ++i) {
    const KeyRotation& r = trust.rotations[i];
    // One pass in text order: with A pinned, A to B followed by B to C moves current from A to B
    // to C. A statement leaving another key is skipped before its signature is looked at.
    if (keyFingerprint(r.oldKey) != current) continue;
    if (!verify::verifyEd25519(r.oldKey, rotationMessage(r), r.signature)) {
      return Error(fmt::format("Rotation statement {} from the trusted key {} does not verify", i + 1, current));
    }
    auto order = compareVersions(version, r.validFrom);
    if (!order) return order.error();
    // A version equal to validFrom is accepted; only an earlier one is refused.
    if (*order < 0) {
      return Error(fmt::format("The rotation to key {} is valid from version {}, this setup program carries {}",
                               keyFingerprint(r.newKey), r.validFrom, version));
    }
    // Held apart until the walk is known to end at this program's key; otherwise these revocations
    // are dropped.
    newlyRevoked.insert(newlyRevoked.end(), r.revoked.begin(), r.revoked.end());
    current = keyFingerprint(r.newKey);
  }
  if (current == pin.fingerprint) {
    for (const std::string& f : newlyRevoked) {
      // The test also keeps a fingerprint named by two statements from being listed twice.
      if (!isRevoked(f)) pin.revoked.push_back(f);
    }
    // Repeated because the chain itself may revoke the key it arrives at.
    if (isRevoked(pin.fingerprint)) return refuseRevoked();
    pin.how = KeyPin::How::Rotated;
    return pin;
  }
  // Any trustKey still present equals this program's fingerprint, since a different one was
  // refused above.
  if (trustKey) {
    pin.how = KeyPin::How::Trusted;
    return pin;
  }
  return Error(fmt::format("This setup program is signed with key {}, but this host trusts key {}", pin.fingerprint,
                           *pinned));
}

}  // namespace qv6
