// Time stamps of the program's records.
#pragma once

#include <string>

namespace qv6 {

// The current UTC time as RFC 3339 with whole seconds ("2026-12-16T13:58:01Z").
std::string utcNow();

}  // namespace qv6
