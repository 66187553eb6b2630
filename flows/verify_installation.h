// `qv6-setup verify [--json]`: the installation compared with its record
// (verify/installation_check.h). Read-only; writes no installer log.
#pragma once

#include <string>

#include "verify/installation_check.h"

namespace qv6 {

// The JSON form: {"installed": bool, "checked": N, "findings": [{"path",
// "problems", "config"}]}.
std::string verifyJson(bool installed, const CheckResult& result);

// The human form: one line per finding (problems, then the path), then the
// summary ("1,636 files checked, 2 differ").
std::string verifyText(const CheckResult& result);

// A count with thousands separators: 1636 -> "1,636".
std::string groupedCount(std::uint64_t n);

// The driver: 0 nothing differs (configuration changes aside), 1 something
// differs, 3 not installed, 4 cannot check (the record cannot be read, or an
// installation without a record).
int VerifyInstallation();

}  // namespace qv6
