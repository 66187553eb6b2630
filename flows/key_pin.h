// Which signing key the host trusts, checked before an install run changes
// anything (verify/key_trust.h has the rules).
#pragma once

#include "base/error.h"
#include "flows/system.h"
#include "verify/key_trust.h"

namespace qv6 {

// The key pin of this run: the program's key against the one the record
// pins, the program's rotation statements and --trust-key. A refusal is
// written to the console and the log and returned as the error; an
// accepted change of key is logged. The pin is written with the record at
// the end of a successful run.
Result<KeyPin> checkSigningKey(System& system, const RunSettings& settings);

}  // namespace qv6
