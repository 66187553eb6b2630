// What the drivers check on the host before they change anything: the
// traces of an installation that a new installation would destroy.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv6 {

// What on the host shows an installation, one description each: the
// product's unit files in `unitDir` (qv6-marlodb.service, qv6-webrest.service
// and any worker unit qv6-wrk-*) and a database folder <root>/data/db that
// is not an empty folder. Empty when none is found.
std::vector<std::string> installationEvidence(const std::string& root, const std::string& unitDir);

}  // namespace qv6
