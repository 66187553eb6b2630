#include "flows/key_pin.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/version.h"
#include "console/console.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

Error refuse(const Error& reason, std::string_view advice) {
  const std::string text = fmt::format("{}, setup cannot continue", reason.text());
  logger::Error("{}", text);
  console::printLine({console::kStop, text});
  console::printLine({console::kDetail, advice});
  return Error(text);
}

}  // namespace

Result<KeyPin> checkSigningKey(System& system, const RunSettings& settings) {
  auto trust = system.programTrust();
  if (!trust) return refuse(trust.error(), "The setup program's trust block cannot be read: use an intact copy");
  std::optional<std::string> pinned;
  std::vector<std::string> revoked;
  bool recorded = false;
  if (auto record = system.readRecord(); record && *record) {
    recorded = true;
    pinned = (*record)->signingKey;
    revoked = (*record)->revokedKeys;
  } else if (!record) {
    logger::Warn("Installation record not read, no signing key is pinned: {}", record.error().text());
  }
  auto manifest = system.payloadManifest();
  const std::string version = manifest ? manifest->version : std::string(kProductVersion);
  const std::optional<std::string> trustKey =
      settings.trustKey.empty() ? std::nullopt : std::optional<std::string>(settings.trustKey);

  auto pin = decideKeyPin(*trust, version, pinned, revoked, trustKey);
  if (!pin) {
    const std::string fingerprint = keyFingerprint(trust->key);
    const bool revokedKey = std::find(revoked.begin(), revoked.end(), fingerprint) != revoked.end();
    return refuse(pin.error(),
                  revokedKey ? std::string("A revoked key is refused even with --trust-key: use a setup program "
                                           "signed with the key this host trusts")
                             : fmt::format("Use a setup program that carries a rotation statement from the key this "
                                           "host trusts, or, after checking the fingerprint with the program's maker, "
                                           "run it with --trust-key {}",
                                           fingerprint));
  }
  switch (pin->how) {
    case KeyPin::How::Same:
      logger::Debug("Signing key {} is the one this host trusts", pin->fingerprint);
      break;
    case KeyPin::How::First:
      // A new installation pins its key as a matter of course; an
      // installation recorded before keys were pinned is worth a line.
      if (recorded) {
        logger::Info("Pinning the signing key {}: the installation record names none", pin->fingerprint);
      } else {
        logger::Debug("Pinning the signing key {}", pin->fingerprint);
      }
      break;
    case KeyPin::How::Rotated:
      logger::Info("Signing key rotated from {} to {} by the program's rotation statements", *pin->previous,
                   pin->fingerprint);
      if (!pin->revoked.empty()) logger::Info("Revoked signing keys: {}", fmt::join(pin->revoked, ", "));
      break;
    case KeyPin::How::Trusted:
      logger::Warn("Trusting the signing key {} in place of {} (--trust-key)", pin->fingerprint, *pin->previous);
      break;
  }
  return pin;
}

Error checkRemovingProgram(System& system) {
  auto record = system.readRecord();
  if (!record || !*record || !(*record)->setupProgramSha256) return {};
  const InstallRecord& installed = **record;
  const auto digest = system.setupProgramDigest();
  if (digest && *digest == *installed.setupProgramSha256) return {};
  if (!system.validateSignatures()) {
    auto trust = system.programTrust();
    if (trust && (!installed.signingKey || keyFingerprint(trust->key) == *installed.signingKey)) return {};
  }
  const std::string text = fmt::format(
      "This setup program is not the one installed (SHA-256 {}, the record says {}) and is not signed with the key "
      "this host trusts, setup cannot continue",
      digest.value_or("unknown"), *installed.setupProgramSha256);
  logger::Error("{}", text);
  console::printLine({console::kStop, text});
  console::printLine({console::kDetail, "Run uninstall from a setup program of this product with its signature "
                                        "(.sig) beside it"});
  return Error(text);
}

}  // namespace qv6
