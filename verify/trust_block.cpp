#include "verify/trust_block.h"

#include <array>

#include "qv6_public_key.h"

namespace qv6 {
namespace {

constexpr std::size_t kTextOffset = kTrustBlockMagic.size();

constexpr std::array<char, kTrustBlockSize> initialBlock() {
  std::array<char, kTrustBlockSize> block{};
  std::size_t at = 0;
  for (std::string_view part : {kTrustBlockMagic, std::string_view("key "), kBuiltInPublicKey, std::string_view("\n")}) {
    for (char c : part) block[at++] = c;
  }
  return block;
}

}  // namespace

// Written by the packer after the link: the program must read these bytes
// as they are in the file, never a value the compiler saw at build time.
extern "C" {
__attribute__((used)) std::array<char, kTrustBlockSize> qv6_trust_block = initialBlock();
}

std::string builtInTrustText() {
  const char* bytes = qv6_trust_block.data();
  asm volatile("" : "+r"(bytes) : : "memory");
  const std::string_view text(bytes + kTextOffset, kTrustBlockSize - kTextOffset);
  return std::string(text.substr(0, text.find('\0')));
}

Result<TrustText> builtInTrust() { return parseTrustText(builtInTrustText()); }

}  // namespace qv6
