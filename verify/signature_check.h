// The self-signature check of `install`.
//
// The running executable, payload included, must carry a detached Ed25519
// signature beside it (its resolved path followed by ".sig") that verifies
// against the public key built into the program. The file that is hashed is
// the running image itself (/proc/self/exe), not whatever file the command
// line or PATH happens to name, so the bytes proven are the bytes that run
// and that the payload is read from.
#pragma once

#include <string_view>

#include "base/error.h"
#include "host/self_image.h"

namespace qv6 {

// Verifies the running program against the built-in public key. Empty when
// the signature verifies; otherwise the verifier's error (already logged),
// or "panic: <fault>" for an internal fault such as a built-in key of the
// wrong length. Writes only log lines.
Error sysValidateSignatures();

// The same check for `image` (or its open error) and the public key
// `publicKeyBase64`, with the same log lines.
Error validateSignatures(const Result<SelfImage>& image, std::string_view publicKeyBase64);

}  // namespace qv6
