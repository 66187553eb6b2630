// `install --plan [--json]` and `uninstall --plan [--json]`: what the run
// would do, told before it runs, with nothing changed on the host.
//
// The plan takes the same decisions as the run, through the same functions
// (the signature, the payload, the downgrade check, the signing key, the
// run journal and its recovery, the choice of the sequence, the traces of
// an installation, the removing program), and then reads the host: the
// installation compared with the payload file by file (flows/file_plan.h),
// the services, the free space. It takes no lock, writes no log, no journal
// and no record, and asks systemd only whether units are active.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flows/file_plan.h"
#include "flows/install_or_update.h"
#include "flows/recovery.h"
#include "flows/refusal.h"
#include "flows/steps.h"

namespace qv6 {

// The exit status of a plan that finds the run would change the host.
inline constexpr int kExitPlanChanges = 2;

struct InstallPlan {
  std::optional<Refusal> refusal;                // the run would be refused (exit 1)
  std::optional<std::string> installedVersion;  // the record's; none without a record
  std::string payloadVersion;
  // A run that never ended, and what this run would do about it.
  std::optional<JournalRun> interrupted;
  std::optional<RecoveryAction> recovery;
  Sequence sequence = Sequence::NewInstallation;
  std::vector<FileChange> files;
  std::vector<std::string> removedUnits;  // stopped and removed by the recovery of an interrupted run
  std::vector<std::string> stopped;       // in the order the run stops them
  std::vector<std::string> started;       // in the order the run starts them
  std::vector<std::string> otherChanges;  // in words: the record, the uninstaller's copy, a unit file, ...
  std::uint64_t spaceNeeded = 0;          // the bytes the run writes below the root
  std::optional<std::uint64_t> spaceFree;  // on the file system of the root
};

// The plan of an install run with the run's settings; reads the host
// through `run.system` and the journal through `run.journal` (loaded, never
// written). The lock and a link at the root are the caller's.
InstallPlan planInstall(Run& run);

// True when the run would change the host: a new installation, a recovery,
// a file added, replaced or removed, a service started that is not running,
// or one of the other changes. A maintenance that would leave every file,
// service and the installed version as they are (it stops and starts the
// services and writes the record again) counts as no change.
bool planChangesHost(const InstallPlan& plan);

// 1 refused, 2 changes, 0 none.
int planExitStatus(const InstallPlan& plan);

// The plan for people: plain lines, no colour, no escape code.
std::string installPlanText(const InstallPlan& plan);

// The plan for scripts, one JSON object (README, "Plan"):
//   {"command": "install", "decision": {"action", "refusal", "recovery"},
//    "version": {"installed", "payload"}, "files": [{"path", "action", "size"}],
//    "summary": {...}, "services": {"stop", "start", "remove"}, "other_changes": [...],
//    "space": {"needed", "free", "enough"}, "changes", "exit_status"}
std::string installPlanJson(const InstallPlan& plan);

struct UninstallPlan {
  std::optional<Refusal> refusal;
  std::optional<std::string> installedVersion;
  std::optional<JournalRun> interrupted;  // finished by the removal
  std::optional<std::string> journalWarning;  // a journal that cannot be read: removed with the state folder
  std::vector<std::string> removedUnits;  // stopped (when active) and removed, in order
  std::vector<std::string> stopped;       // those of them active now
  std::vector<std::string> removedPaths;  // the installation root, the record, the run journal
  bool installed = false;                 // something is there to remove
};

UninstallPlan planUninstall(Run& run);
int planExitStatus(const UninstallPlan& plan);
std::string uninstallPlanText(const UninstallPlan& plan);
//   {"command": "uninstall", "decision": {"action": "removal"|"nothing"|"refused", "refusal"},
//    "version": {"installed"}, "interrupted", "services": {"stop", "remove"}, "remove": [...],
//    "changes", "exit_status"}
std::string uninstallPlanJson(const UninstallPlan& plan);

// The drivers: the lock and the root checked without taking the lock, the
// plan printed (text, or JSON with `--json`), its exit status returned.
int PlanInstall();
int PlanUninstall();

}  // namespace qv6
