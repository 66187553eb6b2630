// libFuzzer target: the trust text a program carries (its key and rotation
// statements) on arbitrary bytes. What parses must write back to the same
// statements, and the pin decision must come to an answer for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "verify/key_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto trust = qv6::parseTrustText(text);
  if (!trust) return 0;
  std::string again = "key " + std::string(43, 'A') + "=\n";
  for (const qv6::KeyRotation& rotation : trust->rotations) again += qv6::rotationLine(rotation) + "\n";
  auto reread = qv6::parseTrustText(again);
  if (!reread || reread->rotations != trust->rotations) std::abort();
  // Every statement's old key as the pinned one, and none.
  (void)qv6::decideKeyPin(*trust, "6.2.60", std::nullopt, {}, std::nullopt);
  for (const qv6::KeyRotation& rotation : trust->rotations) {
    (void)qv6::decideKeyPin(*trust, "6.2.60", qv6::keyFingerprint(rotation.oldKey), {}, std::nullopt);
  }
  return 0;
}
