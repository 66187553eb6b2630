// The trust text (verify/key_trust.h) that the program carries: a block of
// fixed size in the program's data, marked by kTrustBlockMagic. The build
// puts the compiled-in public key there; the packer (qv6-pack --trust)
// writes the key that signs the finished program and the rotation
// statements of the release into the same bytes (the magic appears nowhere
// else in the program: only the packer searches for it), so the text is covered by
// the program's signature like every other byte of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "verify/key_trust.h"

namespace qv6 {

inline constexpr std::string_view kTrustBlockMagic = "QV6-TRUST-BLOCK1";
inline constexpr std::size_t kTrustBlockSize = 8192;

// The running program's trust text, up to its first NUL.
std::string builtInTrustText();

// The same, parsed.
Result<TrustText> builtInTrust();

}  // namespace qv6
