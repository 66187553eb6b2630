// The maintenance sequence: update/upgrade or repair of an installation.
#pragma once

#include <string>
#include <vector>

#include "archive/payload_tree.h"
#include "flows/steps.h"

namespace qv6 {

// Stops the active workers, Web/REST and the database, replaces the program
// files (keeping marlod.toml unless `repair`), starts the database, runs the
// database maintenance tasks, and starts Web/REST and the workers again.
// Returns the exit status: 1 when a step up to the start of Web/REST fails,
// 0 otherwise (also when workers failed to start). `recordedWorkers`: the
// workers an interrupted maintenance recorded as active; those that still
// exist are started again at the end too. Each step is recorded in the run
// journal first.
int update(Run& run, const PayloadTree& payload, bool repair, const std::vector<std::string>& recordedWorkers = {});

}  // namespace qv6
