/*
 * Decides whether the running setup program may act on this host, once for an install and once for
 * a removal. Each decision is a function that prints nothing and hands back a refusal as data; a
 * thin wrapper shows that refusal and turns its text into the error that stops the caller. The
 * install side gathers the program's trust block, the record's pinned and revoked keys and the
 * settings, and leaves the verdict to decideKeyPin. The removal side compares program digests
 * first and falls back on signature and key.
 */
#include "flows/key_pin.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/version.h"
#include "console/console.h"
#include "logger/logger.h"

namespace qv6 {

// Every return leaves exactly one of `pin` and `refusal` set; checkSigningKey dereferences `pin`
// on the strength of that.
KeyCheck judgeSigningKey(System& system, const RunSettings& settings) {
  KeyCheck check;
  auto trust = system.programTrust();
  if (!trust) {
    check.refusal = Refusal{.reason = "signing-key",
                            .text = fmt::format("{}, setup cannot continue", trust.error().text()),
                            .details = {"The setup program's trust block cannot be read: use an intact copy"}};
    return check;
  }
  std::optional<std::string> pinned;
  std::vector<std::string> revoked;
  // A read can succeed and still hold no record: neither branch runs then, and the key is judged
  // with nothing pinned or revoked.
  if (auto record = system.readRecord(); record && *record) {
    check.recorded = true;
    pinned = (*record)->signingKey;
    revoked = (*record)->revokedKeys;
  } else if (!record) {
    logger::Warn("Installation record not read, no signing key is pinned: {}", record.error().text());
  }
  auto manifest = system.payloadManifest();
  const std::string version = manifest ? manifest->version : std::string(kProductVersion);
  // An empty setting becomes nullopt, so that decideKeyPin sees no key named rather than an empty
  // fingerprint.
  const std::optional<std::string> trustKey =
      settings.trustKey.empty() ? std::nullopt : std::optional<std::string>(settings.trustKey);

  auto pin = decideKeyPin(*trust, version, pinned, revoked, trustKey);
  if (pin) {
    check.pin = std::move(*pin);
    return check;
  }
  const std::string fingerprint = keyFingerprint(trust->key);
  // The refusal already stands here; this only picks the advice, since suggesting --trust-key for
  // a revoked key would lead to another refusal.
  const bool revokedKey = std::find(revoked.begin(), revoked.end(), fingerprint) != revoked.end();
  check.refusal = Refusal{
      .reason = "signing-key",
      .text = fmt::format("{}, setup cannot continue", pin.error().text()),
      .details = {revokedKey ? std::string("A revoked key is refused even with --trust-key: use a setup program "
                                           "signed with the key this host trusts")
                             : fmt::format("Use a setup program that carries a rotation statement from the key this "
                                           "host trusts, or, after checking the fingerprint with the program's maker, "
                                           "run it with --trust-key {}",
                                           fingerprint)}};
  return check;
}

Result<KeyPin> checkSigningKey(System& system, const RunSettings& settings) {
  KeyCheck check = judgeSigningKey(system, settings);
  if (check.refusal) {
    showRefusal(*check.refusal);
    return Error(check.refusal->text);
  }
  const KeyPin& pin = *check.pin;
  switch (pin.how) {
    case KeyPin::How::Same:
      logger::Debug("Signing key {} is the one this host trusts", pin.fingerprint);
      break;
    case KeyPin::How::First:
      // A new installation pins its key as a matter of course; an
      // installation recorded before keys were pinned is worth a line.
      if (check.recorded) {
        logger::Info("Pinning the signing key {}: the installation record names none", pin.fingerprint);
      } else {
        logger::Debug("Pinning the signing key {}", pin.fingerprint);
      }
      break;
    case KeyPin::How::Rotated:
      // `previous` is dereferenced unchecked here and under Trusted, so decideKeyPin must fill it
      // in for both outcomes.
      logger::Info("Signing key rotated from {} to {} by the program's rotation statements", *pin.previous,
                   pin.fingerprint);
      if (!pin.revoked.empty()) logger::Info("Revoked signing keys: {}", fmt::join(pin.revoked, ", "));
      break;
    case KeyPin::How::Trusted:
      logger::Warn("Trusting the signing key {} in place of {} (--trust-key)", pin.fingerprint, *pin.previous);
      break;
  }
  // `pin` refers to the object moved from here, so the logging above has to come first.
  return std::move(*check.pin);
}

std::optional<Refusal> removingProgramRefusal(System& system) {
  auto record = system.readRecord();
  if (!record || !*record || !(*record)->setupProgramSha256) return std::nullopt;
  const InstallRecord& installed = **record;
  const auto digest = system.setupProgramDigest();
  // A matching digest settles it without a look at the signature; a digest that could not be had
  // goes on to the signature check and appears as "unknown" in the refusal.
  if (digest && *digest == *installed.setupProgramSha256) return std::nullopt;
  if (!system.validateSignatures()) {
    auto trust = system.programTrust();
    // A good signature is not enough when the record pins a key: the fingerprint must match it
    // too.
    if (trust && (!installed.signingKey || keyFingerprint(trust->key) == *installed.signingKey)) return std::nullopt;
  }
  return Refusal{
      .reason = "setup-program",
      .text = fmt::format("This setup program is not the one installed (SHA-256 {}, the record says {}) and is not "
                          "signed with the key this host trusts, setup cannot continue",
                          digest.value_or("unknown"), *installed.setupProgramSha256),
      .details = {"Run uninstall from a setup program of this product with its signature (.sig) beside it"}};
}

Error checkRemovingProgram(System& system) {
  auto refusal = removingProgramRefusal(system);
  if (!refusal) return {};
  showRefusal(*refusal);
  return Error(refusal->text);
}

}  // namespace qv6
