// qv6-rotate OLD.pem NEW.pem [--from-version V] [--revoke FINGERPRINT]... [--revoke-old]
// Prints the rotation statement (one line, verify/key_trust.h) by which the
// key of OLD.pem hands the trust of installed hosts to the key of NEW.pem,
// valid from product version V (default: the build's). --revoke names a key
// fingerprint that hosts refuse from then on; --revoke-old revokes OLD's.
// Append the line to the release's rotation file (the build's
// QV6_KEY_ROTATIONS); a second rotation appends a second line, signed by the
// key the first one introduced. A release tool; never shipped.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/version.h"
#include "verify/key_trust.h"

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey readKey(const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "r"), std::fclose);
  if (!file) return nullptr;
  Pkey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

std::string publicKeyOf(EVP_PKEY* key) {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1) return "";
  raw.resize(size);
  return raw;
}

std::string sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return "";
  }
  return signature;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qv6-rotate OLD.pem NEW.pem [--from-version V] [--revoke FINGERPRINT]... "
                         "[--revoke-old]\n");
    return 2;
  }
  const Pkey oldKey = readKey(argv[1]);
  const Pkey newKey = readKey(argv[2]);
  if (!oldKey || !newKey) {
    std::fprintf(stderr, "qv6-rotate: %s and %s must be Ed25519 private keys in PEM\n", argv[1], argv[2]);
    return 1;
  }
  qv6::KeyRotation rotation{.oldKey = publicKeyOf(oldKey.get()), .newKey = publicKeyOf(newKey.get()),
                            .validFrom = std::string(qv6::kProductVersion)};
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--from-version" && i + 1 < argc) {
      rotation.validFrom = argv[++i];
    } else if (arg == "--revoke" && i + 1 < argc) {
      rotation.revoked.emplace_back(argv[++i]);
    } else if (arg == "--revoke-old") {
      rotation.revoked.push_back(qv6::keyFingerprint(rotation.oldKey));
    } else {
      std::fprintf(stderr, "qv6-rotate: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  rotation.signature = sign(oldKey.get(), qv6::rotationMessage(rotation));
  // What is printed must read back as it was meant.
  auto parsed = qv6::parseTrustText("key " + std::string(43, 'A') + "=\n" + qv6::rotationLine(rotation));
  if (rotation.signature.empty() || !parsed || parsed->rotations.size() != 1 || parsed->rotations[0] != rotation) {
    std::fprintf(stderr, "qv6-rotate: %s\n", parsed ? "cannot sign the statement" : parsed.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", qv6::rotationLine(rotation).c_str());
  return 0;
}
