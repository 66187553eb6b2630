#include "flows/new_install.h"

#include "host/interrupt.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/settings.h"
#include "console/console.h"
#include "base/unique_fd.h"
#include "deploy/copy_engine.h"
#include "deploy/copy_files.h"
#include "files/atomic_file.h"
#include "files/copy_content.h"
#include "files/path.h"
#include "flows/record_installation.h"
#include "flows/recovery.h"
#include "flows/rollback.h"
#include "host/command_runner.h"
#include "host/layout.h"
#include "host/product_services.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

using console::kDone;
using console::kError;
using console::kStep;

constexpr std::string_view kSuperAdminAddress = "https://127.0.0.1:6443/superadmin";

// A fatal step: its Error line, ERROR closing a pending opening text, the
// detail line, then the rollback. Returns the exit status.
int fatal(const RootSnapshot& before, bool openingPending, std::string_view what, const Error& err) {
  holdSignals();
  logger::Error("{}: {}", what, err.text());
  if (openingPending) console::printLine({kError});
  console::printLine({fmt::format("{} {}:", console::kDetail, what), err.text()});
  if (!settings().flag(key::kNoRollback)) recordRollback();
  sysRollbackInstall(before);
  return 1;
}

// A step's own error, or the interruption when a signal came during a step
// that otherwise succeeded.
Error stepResult(Error err) { return err ? err : interruption(); }

void opening(std::string_view text) { console::printf("{} {} ", kStep, text); }

}  // namespace

Result<std::string> databasePassword() {
  if (const char* fromEnv = std::getenv("QV6SETUP_DBPASS"); fromEnv != nullptr && *fromEnv != '\0') {
    return std::string(fromEnv);
  }
  // 24 characters drawn without bias from a 62-character alphabet: about
  // 142 bits.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  while (password.size() < 24) {
    unsigned char bytes[64];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "getrandom");
    for (ssize_t i = 0; i < n && password.size() < 24; ++i) {
      if (bytes[i] < 248) password += kAlphabet[bytes[i] % kAlphabet.size()];  // 248 = 4 * 62
    }
  }
  return password;
}

Error installMarloDB(std::string_view password) {
  logger::Trace("+installMarloDB");
  logger::Info("Installing marlod service...");
  CommandResult run = executeCommand(layout::kMarlod, {"svc", "install", "-s", layout::kDatabaseUnit, "-c",
                                                       layout::kMarlodConfig, "-a", "tellurix", "-p",
                                                       secretArg(std::string(password)), "-i"});
  if (run.error) {
    logger::Error("Error installing marlod service (exit code {}): {}", run.exitStatus, run.error.text());
    logger::Error("Output: {}", run.loggedOutput);
    logger::Trace("-installMarloDB");
    return run.error;
  }
  logger::Info("Marlod service installed");
  logger::Trace("-installMarloDB");
  return {};
}

Error createClientCert() {
  logger::Trace("+createClientCert");
  logger::Info("Creating client TLS certificate...");
  CommandResult run = executeCommand(
      layout::kMarlod, {"makeclientcert", "-c", layout::kDatabaseWorkDir, "-o", layout::kData, "-u", "qv6"});
  if (run.error) {
    logger::Error("Error creating client TLS certificate (exit code {}): {}", run.exitStatus, run.error.text());
    logger::Trace("-createClientCert");
    return run.error;
  }
  logger::Info("Client TLS certificate created");
  logger::Trace("-createClientCert");
  return {};
}

Error initFromBackup(std::string_view bakFile, std::string_view nodeName, std::string_view saName,
                     std::string_view saPass, std::string_view saEmail) {
  logger::Trace("+initFromBackup");
  logger::Info("Initializing DB from backup...");
  CommandResult run = executeCommand(layout::kWebRest, {"initfrombak", "--bakfile", bakFile, "--nodename", nodeName,
                                                        "--saname", saName, "--sapass", secretArg(std::string(saPass)),
                                                        "--saemail", saEmail});
  if (run.error) {
    logger::Error("Error initializing DB from backup (exit code {}): {}", run.exitStatus, run.error.text());
    logger::Trace("-initFromBackup");
    return run.error;
  }
  logger::Info("DB initialized from backup");
  logger::Trace("-initFromBackup");
  return {};
}

Result<std::string> genSSC() {
  logger::Trace("+genSSC");
  logger::Info("Generating setup security code...");
  CommandResult run = executeCommand(layout::kWebRest, {"genssc"});
  if (run.error) {
    logger::Error("Error generating setup security code (exit code {}): {}", run.exitStatus, run.error.text());
    logger::Trace("-genSSC");
    return run.error;
  }
  logger::Info("Setup security code generated");
  logger::Trace("-genSSC");
  return std::move(run.output);
}

Error sysConfigureUninstaller() {
  logger::Trace("+sysConfigureUninstaller");
  logger::Debug("Copying qv6-setup to /usr/bin");
  // The copy is made under a temporary name and renamed into place, so a
  // link planted at the destination is replaced, never written through, and
  // a running copy is never rewritten.
  const std::string self = "/proc/self/exe";
  Error err = writeFileAtomic(
      parentPath(layout::kInstalledSetup), "qv6-setup",
      [&self](int fd, const std::string& path) -> Error {
        auto in = openFile(self.c_str(), O_RDONLY);
        if (!in) return in.error();
        return copyContent(in->get(), fd, self, path);
      },
      {.mode = 0755, .refuseNonRegular = false});
  logger::Trace("-sysConfigureUninstaller");
  return err;
}

namespace {

// The steps of a new installation, each recorded in the run journal before
// it changes the host.
int installSteps(const PayloadTree& payload, const RootSnapshot& before) {
  stopOnSignals();
  // Steps 1 and 2: the two top folders.
  for (auto [folder, what] : {std::pair{layout::kData, "Error creating config folder"},
                              std::pair{layout::kBin, "Error creating bin folder"}}) {
    logger::Info("Creating folder {}", folder);
    if (auto err = stepResult(makeDirAll(folder))) return fatal(before, false, what, err);
  }
  logger::Info("Necessary folders created");

  recordStep("Copying files to destination folders");
  logger::Info("Copying files to destination folders...");
  console::printLine({kStep, "Copying files to destination folders..."});
  if (auto err = stepResult(copyFiles(payload, false))) return fatal(before, true, "Error copying files", err);
  logger::Info("Files copied, ready to configure services");
  console::printLine({kStep, "Files copied, ready to configure services"});

  recordStep("Installing MarloDB service");
  logger::Info("installing MarloDB service...");
  opening("Installing MarloDB service...");
  auto password = databasePassword();
  if (!password) return fatal(before, true, "Error installing MarloDB service", password.error());
  if (auto err = stepResult(installMarloDB(*password))) return fatal(before, true, "Error installing MarloDB service", err);
  logger::Info("MarloDB service installed");
  console::printLine({kDone});

  recordStep("Creating TLS certificate and key to access MarloDB");
  logger::Info("Creating TLS certificate and key to access MarloDB...");
  opening("Creating TLS certificate and key to access MarloDB...");
  if (auto err = stepResult(createClientCert())) return fatal(before, true, "Error creating certificate and/or key", err);
  logger::Info("TLS certificate and key created");
  console::printLine({kDone});

  recordStep("Starting MarloDB service");
  logger::Info("starting MarloDB service... ");
  opening("Starting MarloDB service...");
  if (auto err = stepResult(sysStartMarloDB())) return fatal(before, true, "Error starting MarloDB service", err);
  logger::Info("MarloDB service started");
  console::printLine({kDone});

  const Settings& s = settings();
  const std::string bakFile = s.text(key::kBakFile), nodeName = s.text(key::kNodeName),
                    saName = s.text(key::kSaName), saPass = s.text(key::kSaPass), saEmail = s.text(key::kSaEmail);
  const bool fromBackup =
      !bakFile.empty() && !nodeName.empty() && !saName.empty() && !saPass.empty() && !saEmail.empty();
  std::string handOver;
  if (fromBackup) {
    recordStep("Initializing Quorvane from user-provided backup file");
    logger::Info("Initializing Quorvane from user-provided backup file...");
    opening("Initializing Quorvane from user-provided backup file...");
    if (auto err = stepResult(initFromBackup(bakFile, nodeName, saName, saPass, saEmail))) {
      return fatal(before, true, "Error initializing Quorvane from backup", err);
    }
  } else {
    recordStep("Generating setup security code");
    logger::Info("Generating setup security code...");
    opening("Generating setup security code...");
    auto text = genSSC();
    if (!text) return fatal(before, true, "Error generating setup security code", text.error());
    if (auto err = interruption()) return fatal(before, true, "Error generating setup security code", err);
    handOver = std::move(*text);
  }
  logger::Info("Initialization done");
  console::printLine({kDone});

  recordStep("Installing Web/REST service");
  logger::Info("Installing Web/REST service...");
  opening("Installing Quorvane's Web/REST service...");
  if (auto err = stepResult(sysInstallWebREST())) return fatal(before, true, "Error installing Web/REST service", err);
  logger::Info("Web/REST service installed");
  console::printLine({kDone});

  recordStep("Starting Web/REST service");
  logger::Info("Starting Web/REST service...");
  opening("Starting Quorvane's Web/REST service...");
  if (auto err = stepResult(sysStartWebREST())) return fatal(before, true, "Error starting Web/REST service", err);
  logger::Info("Web/REST service started");
  console::printLine({kDone});

  recordStep("Configuring uninstaller");
  logger::Info("Configuring uninstaller...");
  opening("Configuring uninstaller...");
  if (auto err = sysConfigureUninstaller()) {
    logger::Error("Could not configure uninstaller: {}", err.text());
    console::printLine({console::kWarning});
    console::printLine({"<yellow>!!</> Could not configure uninstaller:", err.text()});
  } else {
    logger::Info("Uninstaller configured");
    console::printLine({kDone});
  }

  logger::Info("Performing post-install tasks...");
  opening("Performing post-install tasks...");
  if (auto err = recordInstallation(true, handOver)) {
    console::printLine({console::kWarning});
    console::printLine({"<yellow>!!</> Could not write the installation record:", err.text()});
  } else {
    logger::Info("Post-install tasks completed");
    console::printLine({kDone});
  }

  if (fromBackup) {
    console::printStyledLine(console::Style::Headline,
                             {"Success! You can now log into the SuperAdmin UI via your browser:"});
    console::printStyledLine(console::Style::Bold, {kSuperAdminAddress});
  } else {
    console::printStyledLine(console::Style::Headline, {"Success! The setup process will now continue in your browser:"});
    console::printStyledLine(console::Style::Bold, {handOver});
  }
  return 0;
}

}  // namespace

int install(const PayloadTree& payload, const RootSnapshot& before) {
  if (auto err = beginRun(RunKind::NewInstallation, "Creating folders", {}, before)) {
    console::printLine({"<red>!!</> Could not write the run journal, setup cannot continue:", err.text()});
    return 1;
  }
  int status = installSteps(payload, before);
  if (auto err = endRun(status == 0 ? "success" : "failure")) {
    console::printLine({"<red>!!</> Could not flush the written files to disk:", err.text()});
    return 1;
  }
  return status;
}

}  // namespace qv6
