// The new-installation sequence and the operations that drive the installed
// server programs while a new installation runs.
#pragma once

#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "flows/root_snapshot.h"

namespace qv6 {

// Turns a host without the product into a running installation. `before`
// records what the installation root held when the run began; a rollback
// removes only what the run added to it. Returns the exit status: 0 on
// success; on a fatal failure, after the failure lines and the rollback, 1.
int install(const PayloadTree& payload, const RootSnapshot& before);

// `marlod svc install`: registers the database service; the password travels
// only as a secret argument.
Error installMarloDB(std::string_view databasePassword);

// `marlod makeclientcert`: the client certificate for the Web/REST server.
Error createClientCert();

// `qv6-webrest initfrombak` with the five values as single arguments.
Error initFromBackup(std::string_view bakFile, std::string_view nodeName, std::string_view saName,
                     std::string_view saPass, std::string_view saEmail);

// `qv6-webrest genssc`: the hand-over text (empty on error).
Result<std::string> genSSC();

// Places a copy of the running executable at /usr/bin/qv6-setup, mode 0755.
Error sysConfigureUninstaller();

// The database web-interface password: QV6SETUP_DBPASS when set and not
// empty, otherwise a fresh random password from the system's random source.
Result<std::string> databasePassword();

}  // namespace qv6
