// Which signing key the host trusts, checked before an install run changes
// anything (verify/key_trust.h has the rules).
#pragma once

#include <optional>

#include "base/error.h"
#include "flows/refusal.h"
#include "flows/system.h"
#include "verify/key_trust.h"

namespace qv6 {

// The key pin of this run: the program's key against the one the record
// pins, the program's rotation statements and --trust-key. A refusal is
// written to the console and the log and returned as the error; an
// accepted change of key is logged. The pin is written with the record at
// the end of a successful run.
Result<KeyPin> checkSigningKey(System& system, const RunSettings& settings);

// The decision of checkSigningKey alone, printing nothing: the pin, or the
// refusal; `recorded` when a record was read.
struct KeyCheck {
  std::optional<KeyPin> pin;
  std::optional<Refusal> refusal;
  bool recorded = false;
};
KeyCheck judgeSigningKey(System& system, const RunSettings& settings);

// Before a removal: the running program must be the setup program as it was
// installed (its digest is the record's), or one whose signature verifies
// with the key the host trusts. A changed /usr/bin/qv6-setup could do
// anything as root; the refusal is written to the console and the log and
// returned. Nothing to compare (no record, or no digest in it): empty.
Error checkRemovingProgram(System& system);

// Its decision alone, printing nothing.
std::optional<Refusal> removingProgramRefusal(System& system);

}  // namespace qv6
