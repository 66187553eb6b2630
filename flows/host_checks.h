// What the drivers check on the host before they change anything: the setup
// lock, a link at the installation root, and the traces of an installation
// that a new installation would destroy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "flows/refusal.h"
#include "host/run_lock.h"

namespace qv6 {

// Takes the setup lock (host/run_lock.h) and, when that fails, writes the
// refusal to the console and the log and returns it as the error.
Result<RunLock> takeRunLockOrRefuse();

// The target of a symbolic link at the installation root `root`; nothing
// when the root is no link (or missing). Only the root's own name is looked
// at: links in the folders above it are followed like any path.
std::optional<std::string> linkedRootTarget(const std::string& root);

// The drivers' use of it: when the root is a link, the refusal, written to
// the console and the log; empty when the run may go on.
Error refuseLinkedRoot();
// Its decision alone, printing nothing.
std::optional<Refusal> linkedRootRefusal();

// What on the host shows an installation, one description each: the
// product's unit files in `unitDir` (qv6-marlodb.service, qv6-webrest.service
// and any worker unit qv6-wrk-*) and a database folder <root>/data/db that
// is not an empty folder. Empty when none is found.
std::vector<std::string> installationEvidence(const std::string& root, const std::string& unitDir);

}  // namespace qv6
