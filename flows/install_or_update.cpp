/*
 * Takes an install run from the signature check to one of three sequences: new installation,
 * update or repair. installOrUpdate passes its checks in a fixed order and returns kExitFailure at
 * the first that refuses, so later steps can rely on a payload, an accepted version and a key pin.
 * Recovery of an interrupted run comes next and can end the run or settle the sequence; otherwise
 * the flags and the installed programs decide. A new installation has one more gate of its own,
 * because its rollback removes files.
 */
#include "flows/install_or_update.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/exit_status.h"
#include "base/settings.h"
#include "console/console.h"
#include "flows/host_checks.h"
#include "flows/host_system.h"
#include "flows/key_pin.h"
#include "flows/maintenance.h"
#include "flows/new_install.h"
#include "flows/record_installation.h"
#include "flows/recovery.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {

// The flags are asked first, so with --update or --repair the files are not looked at. Without a
// flag one missing program is enough for false: a host with the web/rest binary but no worker
// counts as new here, and existingInstallationRefusal then decides whether it may go on.
bool sysIsUpdate(System& system, const RunSettings& settings) {
  logger::Trace("+isUpdate");
  bool result = true;
  if (settings.update) {
    logger::Trace("isUpdate() => true (update flag set)");
  } else if (settings.repair) {
    logger::Trace("isUpdate() => true (repair flag set)");
  } else if (!system.fileExists(layout::kWebRest)) {
    logger::Trace("isUpdate() => false (no web/rest binary)");
    result = false;
  } else if (!system.fileExists(layout::kWorker)) {
    logger::Trace("isUpdate() => false (no worker binary)");
    result = false;
  } else {
    logger::Trace("isUpdate() => true");
  }
  logger::Trace("-isUpdate");
  return result;
}

// Looks at unit files and the database folder, not at the programs sysIsUpdate tests, so a host
// that lost its binaries but kept its data is still caught. It only decides; the caller shows the
// refusal.
std::optional<Refusal> existingInstallationRefusal(System& system) {
  const std::vector<std::string> found = system.installationEvidence();
  if (found.empty()) return std::nullopt;
  return Refusal{
      .reason = "installation-found",
      .text = "Setup has found an installation on this host, setup cannot continue as a new installation",
      .details = {fmt::format("Found: {}", fmt::join(found, ", ")),
                  "Please run \"qv6-setup install --repair\" to repair it, or \"qv6-setup uninstall\" to remove it"},
      .logLine = fmt::format("Found an installation on this host, setup cannot continue as a new installation: {}",
                             fmt::join(found, ", "))};
}

// A continued run outranks `isUpdate`, which is then not read. An interrupted Repair stays a
// repair without the flag, and an interrupted Update continued with --repair becomes one; an
// Update without the flag stays an update.
Sequence chooseSequence(bool isUpdate, bool repairFlag, std::optional<RunKind> continued) {
  if (continued) return *continued == RunKind::Repair || repairFlag ? Sequence::Repair : Sequence::Update;
  if (!isUpdate) return Sequence::NewInstallation;
  return repairFlag ? Sequence::Repair : Sequence::Update;
}

namespace {

int maintenance(Run& run, const PayloadTree& payload, bool repair,
                const std::vector<std::string>& recordedWorkers = {}) {
  console::printLine({console::kStep, repair ? "Setup has determined that this is a maintenance (repair)"
                                             : "Setup has determined that this is a maintenance (update/upgrade)"});
  logger::Info("This is a maintenance ({})", repair ? "repair" : "update/upgrade");
  return update(run, payload, repair, recordedWorkers);
}

// The evidence check must stay ahead of install, whose rollback could otherwise act on an
// installation that was already there.
int newInstallation(Run& run, const PayloadTree& payload) {
  if (auto refusal = existingInstallationRefusal(run.system)) {
    showRefusal(*refusal);
    return kExitFailure;
  }
  // What the root holds now: the rollback removes only what the run adds.
  auto before = run.system.snapshotRoot();
  // Without this snapshot a rollback could not tell earlier content from the run's own, so the run
  // stops before it installs anything.
  if (!before) {
    logger::Error("Could not record what {} holds, setup cannot continue: {}", layout::kRoot, before.error().text());
    console::printLine({console::kStop, fmt::format("Could not record what {} holds, setup cannot continue:",
                                                    layout::kRoot),
                        before.error().text()});
    return kExitFailure;
  }
  console::printLine({console::kStep, "Setup has determined that this is a new installation"});
  logger::Info("This is a new installation");
  // The flag is no error here: the user is told it has no use and the run goes on.
  if (run.settings.rollbackOnFailure) {
    logger::Info("--rollback-on-failure is for an update or repair; a new installation rolls back by itself");
    console::printLine({console::kStep, "A new installation rolls back by itself on failure: --rollback-on-failure "
                                        "is for an update or repair"});
  }
  logger::Debug("Installation root {} before the installation: {}", layout::kRoot, before->describe());
  return install(run, payload, *before);
}

}  // namespace

int installOrUpdate(Run& run) {
  logger::Info("Validating object signatures...");
  console::printf("{} Validating object signatures... ", console::kStep);
  if (auto err = run.system.validateSignatures()) {
    logger::Error("Object signatures validation failed, the installer cannot run");
    console::printLine({console::kFail});
    console::printLine({"<red>::</> Object signatures validation failed, the installer cannot run"});
    return kExitFailure;
  }
  console::printLine({console::kDone});

  // The Result owns the tree through a unique_ptr in this frame. The sequences below get a plain
  // reference (`**payload`), valid until this function returns.
  auto payload = run.system.openPayload();
  if (!payload) {
    logger::Error("Failed to create sub-VFS, setup cannot continue: {}", payload.error().text());
    console::printLine({"<red>::</> Failed to create sub-VFS, setup cannot continue:", payload.error().text()});
    return kExitFailure;
  }

  // Downgrade and key are checked before recovery, so a refusal here leaves an interrupted run for
  // a later attempt to deal with.
  if (checkDowngrade(run.system, run.settings)) return kExitFailure;
  auto pin = checkSigningKey(run.system, run.settings);
  if (!pin) return kExitFailure;
  run.keyPin = std::move(*pin);

  // A run that never ended is finished or continued first (flows/recovery.h).
  InstallRecovery recovery = recoverForInstall(run);
  if (recovery.refused) return kExitFailure;
  // The rollback of the interrupted run was this run's whole work; the value is the exit status to
  // return.
  if (recovery.rolledBack) return *recovery.rolledBack;

  console::printLine({console::kStep, "Determining whether this is a new installation or an update..."});
  // The programs are looked for only when no interrupted maintenance is
  // continued.
  const bool isUpdate = recovery.maintenance || sysIsUpdate(run.system, run.settings);
  switch (chooseSequence(isUpdate, run.settings.repair, recovery.maintenance)) {
    case Sequence::NewInstallation:
      return newInstallation(run, **payload);
    case Sequence::Update:
      return maintenance(run, **payload, false, recovery.recordedWorkers);
    case Sequence::Repair:
      return maintenance(run, **payload, true, recovery.recordedWorkers);
  }
  // Reached only if the value is none of the three enumerators; the switch returns in each case.
  return kExitFailure;
}

int InstallOrUpdate() {
  return runOnHost("install", "Starting installer", "Installer", installOrUpdate);
}

}  // namespace qv6
