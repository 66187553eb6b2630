// The new-installation sequence and the operations that drive the installed
// server programs while a new installation runs.
#pragma once

#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "flows/steps.h"
#include "host/root_snapshot.h"

namespace qv6 {

// Turns a host without the product into a running installation. `before`
// records what the installation root held when the run began; a rollback
// removes only what the run added to it. Returns the exit status: 0 on
// success; on a fatal failure, after the failure lines and the rollback, 1;
// 1 also when the run's start cannot be recorded (nothing changed then) or
// what it wrote cannot be made durable.
int install(Run& run, const PayloadTree& payload, const RootSnapshot& before);

// `marlod svc install`: registers the database service; the password travels
// only as a secret argument.
Error installMarloDB(System& system, std::string_view databasePassword);

// The step that registers the database service with its password: a new
// installation's, and a repair's when the unit file is gone.
Step installDatabaseStep(System& system);

// `marlod makeclientcert`: the client certificate for the Web/REST server.
Error createClientCert(System& system);

// `qv6-webrest initfrombak` with the five values as single arguments.
Error initFromBackup(System& system, std::string_view bakFile, std::string_view nodeName, std::string_view saName,
                     std::string_view saPass, std::string_view saEmail);

// `qv6-webrest genssc`: the hand-over text (empty on error).
Result<std::string> genSSC(System& system);

}  // namespace qv6
