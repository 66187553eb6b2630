#include "flows/install_or_update.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/settings.h"
#include "console/banner.h"
#include "console/console.h"
#include "deploy/copy_engine.h"
#include "deploy/running_payload.h"
#include "flows/host_checks.h"
#include "flows/maintenance.h"
#include "flows/new_install.h"
#include "flows/record_installation.h"
#include "flows/recovery.h"
#include "flows/root_snapshot.h"
#include "host/layout.h"
#include "host/run_lock.h"
#include "host/self_image.h"
#include "host/service_units.h"
#include "logger/log_setup.h"
#include "logger/logger.h"
#include "verify/signature_check.h"

namespace qv6 {

bool sysIsUpdate() {
  logger::Trace("+isUpdate");
  bool result = true;
  if (settings().flag(key::kUpdate)) {
    logger::Trace("isUpdate() => true (update flag set)");
  } else if (settings().flag(key::kRepair)) {
    logger::Trace("isUpdate() => true (repair flag set)");
  } else if (!localFileExists(layout::kWebRest)) {
    logger::Trace("isUpdate() => false (no web/rest binary)");
    result = false;
  } else if (!localFileExists(layout::kWorker)) {
    logger::Trace("isUpdate() => false (no worker binary)");
    result = false;
  } else {
    logger::Trace("isUpdate() => true");
  }
  logger::Trace("-isUpdate");
  return result;
}

namespace {

// A host that shows an installation is never handed to a new installation,
// whose rollback would remove it: the refusal names what was found. True
// when refused.
bool refuseExistingInstallation() {
  const std::vector<std::string> found = installationEvidence(layout::kRoot, ServiceOptions{}.unitDir);
  if (found.empty()) return false;
  logger::Error("Found an installation on this host, setup cannot continue as a new installation: {}",
                fmt::join(found, ", "));
  console::printLine({console::kStop, "Setup has found an installation on this host, setup cannot continue as a new "
                                      "installation"});
  console::printLine({console::kDetail, fmt::format("Found: {}", fmt::join(found, ", "))});
  console::printLine({console::kDetail, "Please run \"qv6-setup install --repair\" to repair it, or \"qv6-setup "
                                        "uninstall\" to remove it"});
  return true;
}

}  // namespace

int InstallOrUpdate() {
  initInstallerLog();
  logger::Info("Starting installer");
  printBanner("Installer");
  auto lock = takeRunLockOrRefuse();
  if (!lock) return 1;
  if (refuseLinkedRoot()) return 1;

  logger::Info("Validating object signatures...");
  console::printf("{} Validating object signatures... ", console::kStep);
  if (auto err = sysValidateSignatures()) {
    logger::Error("Object signatures validation failed, the installer cannot run");
    console::printLine({console::kFail});
    console::printLine({"<red>::</> Object signatures validation failed, the installer cannot run"});
    return 1;
  }
  console::printLine({console::kDone});

  auto payload = openPayloadTree();
  if (!payload) {
    logger::Error("Failed to create sub-VFS, setup cannot continue: {}", payload.error().text());
    console::printLine({"<red>::</> Failed to create sub-VFS, setup cannot continue:", payload.error().text()});
    return 1;
  }

  if (checkDowngrade()) return 1;

  // A run that never ended is finished or continued first (flows/recovery.h).
  InstallRecovery recovery = recoverForInstall();
  if (recovery.refused) return 1;

  console::printLine({console::kStep, "Determining whether this is a new installation or an update..."});
  if (recovery.maintenance) {
    const bool repair = *recovery.maintenance == RunKind::Repair || settings().flag(key::kRepair);
    console::printLine({console::kStep, repair ? "Setup has determined that this is a maintenance (repair)"
                                               : "Setup has determined that this is a maintenance (update/upgrade)"});
    logger::Info("This is a maintenance ({})", repair ? "repair" : "update/upgrade");
    return update(**payload, repair, recovery.recordedWorkers);
  }
  if (!sysIsUpdate()) {
    if (refuseExistingInstallation()) return 1;
    // What the root holds now: the rollback removes only what the run adds.
    auto before = takeRootSnapshot(layout::kRoot);
    if (!before) {
      logger::Error("Could not record what {} holds, setup cannot continue: {}", layout::kRoot, before.error().text());
      console::printLine({console::kStop, fmt::format("Could not record what {} holds, setup cannot continue:",
                                                      layout::kRoot),
                          before.error().text()});
      return 1;
    }
    console::printLine({console::kStep, "Setup has determined that this is a new installation"});
    logger::Info("This is a new installation");
    logger::Debug("Installation root {} before the installation: {}", layout::kRoot, before->describe());
    return install(**payload, *before);
  }
  if (settings().flag(key::kRepair)) {
    console::printLine({console::kStep, "Setup has determined that this is a maintenance (repair)"});
    logger::Info("This is a maintenance (repair)");
    return update(**payload, true);
  }
  console::printLine({console::kStep, "Setup has determined that this is a maintenance (update/upgrade)"});
  logger::Info("This is a maintenance (update/upgrade)");
  return update(**payload, false);
}

}  // namespace qv6
