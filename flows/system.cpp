/*
 * Copies the settings the flows decide by out of the settings store into a plain struct, and tells
 * whether they are enough to start from a backup.
 */
#include "flows/system.h"

#include "base/settings.h"

namespace qv6 {

// One empty value gives false: bakFile without saEmail counts as no backup.
bool RunSettings::fromBackup() const {
  return !bakFile.empty() && !nodeName.empty() && !saName.empty() && !saPass.empty() && !saEmail.empty();
}

// Designated initialisers must keep the declaration order of RunSettings; a field left out here
// silently keeps its default.
RunSettings RunSettings::from(const Settings& s) {
  return RunSettings{.update = s.flag(key::kUpdate),
                     .repair = s.flag(key::kRepair),
                     .noRollback = s.flag(key::kNoRollback),
                     .allowDowngrade = s.flag(key::kAllowDowngrade),
                     .rollbackOnFailure = s.flag(key::kRollbackOnFailure),
                     .silentUninstall = s.flag(key::kSilentUninstall),
                     .silentRollback = s.flag(key::kSilentRollback),
                     .rollbackDatabase = s.flag(key::kRollbackDatabase),
                     .bakFile = s.text(key::kBakFile),
                     .nodeName = s.text(key::kNodeName),
                     .saName = s.text(key::kSaName),
                     .saPass = s.text(key::kSaPass),
                     .saEmail = s.text(key::kSaEmail),
                     .trustKey = s.text(key::kTrustKey)};
}

}  // namespace qv6
