// The trust text's statements and the pin decision: which programs a host
// that trusts one key accepts, through rotation statements, --trust-key or
// not at all.
#include "verify/key_trust.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_signer.h"
#include "verify/ed25519_verifier.h"

namespace qv6 {
namespace {

using testing::TestSigner;

// The keys are random and new in each run, so expected texts are put together with fp instead of
// being written out. They are made before main starts, where an exception from TestSigner would
// end the program.
const TestSigner kA, kB, kC, kD;

std::string fp(const TestSigner& key) { return keyFingerprint(key.publicKey()); }

// The old key signs the statement, which is how trust passes from one key to the next. The default
// validFrom equals the version the table test passes to decideKeyPin, so such a rotation is just
// valid. Fields must be final before signing: a later change breaks the signature.
KeyRotation rotation(const TestSigner& from, const TestSigner& to, std::vector<std::string> revoked = {},
                     const std::string& validFrom = "6.2.60") {
  KeyRotation r{.oldKey = from.publicKey(), .newKey = to.publicKey(), .validFrom = validFrom, .revoked = revoked};
  r.signature = from.sign(rotationMessage(r));
  return r;
}

// The program's trust text as the packer writes it, read back.
TrustText program(const TestSigner& key, const std::vector<KeyRotation>& rotations = {}) {
  std::string text = "key " + key.publicKeyBase64() + "\n";
  for (const KeyRotation& r : rotations) text += rotationLine(r) + "\n";
  auto parsed = parseTrustText(text);
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failure the
  // caller gets an empty TrustText.
  EXPECT_TRUE(parsed) << parsed.error().text();
  return parsed ? *parsed : TrustText{};
}

TEST(KeyTrustTest, TheHostAcceptsOnlyKeysItCanTraceToThePinnedOne) {
  KeyRotation forged = rotation(kA, kB);
  forged.signature = kC.sign(rotationMessage(forged));  // a link signed by a key other than the one it leaves
  struct Case {
    const char* name;
    TrustText trust;
    std::optional<std::string> pinned;
    std::vector<std::string> revoked;
    std::optional<std::string> trustKey;
    std::optional<KeyPin::How> accepted;  // nothing: refused
    std::string refusalPart;
    std::vector<std::string> revokedAfter;
  };
  // In the chain of two, the walk goes from the pinned kA over kB to kC, the program's key, and
  // the last statement adds kA to the revoked keys. In the chain that skips a link, nothing leads
  // from kB to kC, so kD is not reached. An empty value in the accepted column marks a refusal.
  const Case cases[] = {
      {"the pinned key", program(kA), fp(kA), {}, {}, KeyPin::How::Same, "", {}},
      {"nothing pinned yet", program(kB), std::nullopt, {}, {}, KeyPin::How::First, "", {}},
      {"another key, no statement", program(kB), fp(kA), {}, {}, {}, "signed with key " + fp(kB) + ", but this host trusts key " + fp(kA), {}},
      {"one rotation", program(kB, {rotation(kA, kB)}), fp(kA), {}, {}, KeyPin::How::Rotated, "", {}},
      {"a chain of two", program(kC, {rotation(kA, kB), rotation(kB, kC, {fp(kA)})}), fp(kA), {}, {},
       KeyPin::How::Rotated, "", {fp(kA)}},
      {"history before the pinned key is passed over", program(kC, {rotation(kA, kB), rotation(kB, kC)}), fp(kB), {},
       {}, KeyPin::How::Rotated, "", {}},
      {"a link signed by the wrong key", program(kB, {forged}), fp(kA), {}, {}, {}, "does not verify", {}},
      {"a chain that skips a link", program(kD, {rotation(kA, kB), rotation(kC, kD)}), fp(kA), {}, {}, {},
       "but this host trusts key " + fp(kA), {}},
      {"a rotation valid only from a later version", program(kB, {rotation(kA, kB, {}, "6.3")}), fp(kA), {}, {}, {},
       "valid from version 6.3", {}},
      {"--trust-key of the program's key", program(kB), fp(kA), {}, fp(kB), KeyPin::How::Trusted, "", {}},
      {"--trust-key of another key", program(kB), fp(kA), {}, fp(kC), {}, "--trust-key " + fp(kC), {}},
      {"--trust-key with the pinned key is still checked", program(kA), fp(kA), {}, fp(kC), {}, "--trust-key", {}},
      {"a revoked key, even with --trust-key", program(kA), fp(kB), {fp(kA)}, fp(kA), {}, "revoked on this host", {fp(kA)}},
      {"a rotation to a key it revokes", program(kB, {rotation(kA, kB, {fp(kB)})}), fp(kA), {}, {}, {},
       "revoked on this host", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pin = decideKeyPin(c.trust, "6.2.60", c.pinned, c.revoked, c.trustKey);
    if (!c.accepted) {
      ASSERT_FALSE(pin);
      // Only a part of the text is compared, so a refusal may say more than the table lists. The
      // continue also means that revokedAfter is not looked at for refused cases.
      EXPECT_NE(pin.error().text().find(c.refusalPart), std::string::npos) << pin.error().text();
      continue;
    }
    ASSERT_TRUE(pin) << pin.error().text();
    EXPECT_EQ(pin->how, *c.accepted);
    EXPECT_EQ(pin->fingerprint, keyFingerprint(c.trust.key));
    EXPECT_EQ(pin->revoked, c.revokedAfter);
    // previous is expected only when a pinned key is replaced: pinned kA with a program of kB
    // gives the fingerprint of kA, while the same key or no pin at all gives nothing.
    EXPECT_EQ(pin->previous, c.pinned == pin->fingerprint ? std::nullopt : c.pinned);
  }
}

TEST(KeyTrustTest, StatementsReadBackExactlyAndDamageIsRefused) {
  // Two revoked keys make the statement carry a real list, so its separator is written and read
  // back too.
  const KeyRotation r = rotation(kA, kB, {fp(kC), fp(kD)});
  const std::string key = "key " + kB.publicKeyBase64();
  auto good = parseTrustText(key + "\n" + rotationLine(r) + "\n");
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_EQ(good->rotations.size(), 1u);
  EXPECT_EQ(good->rotations[0], r);
  // rotation signed the message while signature was still empty, and here the field is filled, so
  // the message must not depend on it.
  EXPECT_TRUE(verify::verifyEd25519(r.oldKey, rotationMessage(good->rotations[0]), good->rotations[0].signature));

  std::string line = rotationLine(r);
  std::string altered = line;
  // The spaces around the version make sure that the whole field is replaced, and both texts are 8
  // characters long.
  altered.replace(altered.find(" 6.2.60 "), 8, " 6.2.61 ");  // still well-formed, no longer what was signed
  auto parsedAltered = parseTrustText(key + "\n" + altered);
  ASSERT_TRUE(parsedAltered);
  // Parsing accepts the altered line, so the refusal has to come from decideKeyPin. Passing 6.2.61
  // meets the altered start version, which leaves the signature as the reason.
  EXPECT_FALSE(decideKeyPin(*parsedAltered, "6.2.61", fp(kA), {}, std::nullopt));

  // Each entry has one defect. The first cut removes the last field entirely, the second only
  // shortens it, and "QUJD" is valid base64 for the 3 bytes "ABC", so that key fails on its
  // length.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "no key"},
      {key + "\n" + line.substr(0, line.rfind(' ')), "line 2: a rotation has 5 fields"},
      {key + "\n" + line.substr(0, line.size() - 8), "line 2: signature"},
      {key + "\n" + key, "line 2: a second key"},
      {"key QUJD\n", "line 1: key: 3 bytes, not 32"},
      {key + "\nrotate " + kA.publicKeyBase64() + " " + kB.publicKeyBase64() + " 6.x - AAAA", "line 2: invalid version"},
      {key + "\nrotate " + kA.publicKeyBase64() + " " + kB.publicKeyBase64() + " 6.2 abc, AAAA", "not a key fingerprint"},
      {key + "\ntrust everything", "line 2: unknown item \"trust\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto parsed = parseTrustText(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
  }
}

}  // namespace
}  // namespace qv6
