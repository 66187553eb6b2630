// The installation's record written at the end of a successful run, and the
// downgrade check made before a run changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flows/refusal.h"
#include "flows/system.h"
#include "host/install_record.h"

namespace qv6 {

// Writes the installation's record (/var/lib/qv6-setup/installation.json)
// for the installation that the run just completed: the payload's version and manifest (paths mapped to the
// installation root, each file with the mode the deployment gave it), the time, the kind of
// initialisation (a new installation: from a backup when all five backup
// values are set, otherwise in the browser with the address of `handOver`; a
// maintenance keeps what the previous record says), the digests of what
// /usr/bin/qv6-setup and the Web/REST unit file were written from (the
// running program, the rendered unit). Returns the first error;
// nothing is written then.
// The signing key pinned is `pin`'s; without one, a maintenance keeps the
// previous record's. Without `initialisationKnown` (a new installation
// finished by a later run, which never saw its hand-over) the kind of
// initialisation is left unknown.
// A maintenance that kept the tree it replaced names its top-level
// entries in `kept` ("bin/marlod", "data/roots"): the record's `previous`
// is then the version of the record it replaces, with that record's files
// below those entries; an empty list records none kept; without `kept` the
// previous record's `previous` stays.
Error recordInstallation(System& system, const RunSettings& settings, bool newInstallation,
                         std::string_view handOver = {}, const std::optional<KeyPin>& pin = std::nullopt,
                         bool initialisationKnown = true,
                         const std::optional<std::vector<std::string>>& kept = std::nullopt);

// The folders and files a deployment of `manifest` leaves below the root,
// added to `record`: paths mapped by the layout, each file with the mode the
// deployment gives it, both sorted by path.
void addDeployedManifest(InstallRecord& record, const PayloadManifest& manifest);

// Before an install run changes anything: empty to go on; the refusal,
// written to the console and the log, when the installed version (from the
// record) is newer than the payload's, or does not compare with it, and
// `--allow-downgrade` is not set. A record that cannot be read is refused
// whatever the flag says, with the way out (`uninstall`, or removing the
// file after checking the host). A payload without a manifest does not stop
// the run (a Warn line).
Error checkDowngrade(System& system, const RunSettings& settings);

// After the operator's rollback: the record names the kept previous version
// as the installed one (its version, its files in place of those of the
// entries it replaced), keeps none, and the time of the change.
Error recordVersionRolledBack(System& system);

// The decision of checkDowngrade alone: the refusal, or nothing to go on;
// prints nothing.
std::optional<Refusal> downgradeRefusal(System& system, const RunSettings& settings);

}  // namespace qv6
