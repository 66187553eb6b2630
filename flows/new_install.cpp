/*
 * Takes a host without the product to a running one. Four operations each run one of the installed
 * server programs, log the outcome and hand back its error; a list of steps strings them together
 * with calls on `System` in a fixed order. `install` opens the run journal, lets the steps run and
 * sees that the journal is closed. A fatal step leads to the rollback, while a failure in the last
 * two steps leaves the running installation in place. The hand-over text and the record error live
 * in `runInstallSteps`: steps write them by reference, and the closing lines read them after the
 * list has run.
 */
#include "flows/new_install.h"

#include <utility>
#include <vector>

#include "base/exit_status.h"
#include "console/console.h"
#include "flows/record_installation.h"
#include "flows/rollback.h"
#include "host/command_runner.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {

// Needs the payload on disk, so the step list puts it after the copy. An empty `Error` means the
// program registered the service; otherwise the program's error goes back unchanged, and the step
// around this call decides what the failure leads to.
Error installMarloDB(System& system, std::string_view password) {
  logger::Trace("+installMarloDB");
  logger::Info("Installing marlod service...");
  // `password` is a view, so it is copied into a string of its own before `secretArg` wraps it;
  // handed over plainly it would be an ordinary argument like its neighbours.
  CommandResult run = system.runProgram(layout::kMarlod, {"svc", "install", "-s", layout::kDatabaseUnit, "-c",
                                                          layout::kMarlodConfig, "-a", "tellurix", "-p",
                                                          secretArg(std::string(password)), "-i"});
  if (run.error) {
    logger::Error("Error installing marlod service (exit code {}): {}", run.exitStatus, run.error.text());
    // Of the four commands here this is the only one whose output is logged on failure, and it is
    // taken from `loggedOutput`, not from the raw `output`.
    logger::Error("Output: {}", run.loggedOutput);
    logger::Trace("-installMarloDB");
    return run.error;
  }
  logger::Info("Marlod service installed");
  logger::Trace("-installMarloDB");
  return {};
}

Step installDatabaseStep(System& system) {
  return {.journal = "Installing MarloDB service",
          .log = "installing MarloDB service...",
          .opening = "Installing MarloDB service...",
          .failure = "Error installing MarloDB service",
          .success = "MarloDB service installed",
          .action = [&system]() -> Error {
            // Fetched when the step runs, not when the list is built: a password that cannot be
            // had fails this step, with the same failure lines as a failed command.
            auto password = system.databasePassword();
            if (!password) return password.error();
            return installMarloDB(system, *password);
          }};
}

// In a new installation this runs between the registration of the database service and its first
// start. The folder `kData` it is given exists by then, because the first step makes it.
Error createClientCert(System& system) {
  logger::Trace("+createClientCert");
  logger::Info("Creating client TLS certificate...");
  CommandResult run = system.runProgram(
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

// Comes after the start of the database and before the Web/REST service is registered, so the
// program is called directly as a single command and not through its unit.
Error initFromBackup(System& system, std::string_view bakFile, std::string_view nodeName, std::string_view saName,
                     std::string_view saPass, std::string_view saEmail) {
  logger::Trace("+initFromBackup");
  logger::Info("Initializing DB from backup...");
  CommandResult run = system.runProgram(layout::kWebRest, {"initfrombak", "--bakfile", bakFile, "--nodename", nodeName,
                                                           "--saname", saName, "--sapass",
                                                           secretArg(std::string(saPass)), "--saemail", saEmail});
  if (run.error) {
    logger::Error("Error initializing DB from backup (exit code {}): {}", run.exitStatus, run.error.text());
    logger::Trace("-initFromBackup");
    return run.error;
  }
  logger::Info("DB initialized from backup");
  logger::Trace("-initFromBackup");
  return {};
}

// The hand-over text is what the program printed, returned as it is. It is not written to the log
// here; the log gets just the fact that a code was generated.
Result<std::string> genSSC(System& system) {
  logger::Trace("+genSSC");
  logger::Info("Generating setup security code...");
  CommandResult run = system.runProgram(layout::kWebRest, {"genssc"});
  if (run.error) {
    logger::Error("Error generating setup security code (exit code {}): {}", run.exitStatus, run.error.text());
    logger::Trace("-genSSC");
    return run.error;
  }
  logger::Info("Setup security code generated");
  logger::Trace("-genSSC");
  // `output` is a member of `run`, which a plain return would copy; the move hands the string
  // over, and `run` is not used afterwards.
  return std::move(run.output);
}

namespace {

constexpr std::string_view kSuperAdminAddress = "https://127.0.0.1:6443/superadmin";

// The initialisation, from the backup when all five values are given,
// otherwise by a setup security code for the browser (`handOver`).
Step initialisation(Run& run, std::string& handOver) {
  // The two variants differ in their command and in what they leave behind: after a backup
  // `handOver` stays empty, so the closing lines ask `fromBackup()` again and print the fixed
  // address instead.
  if (run.settings.fromBackup()) {
    return {.journal = "Initializing Quorvane from user-provided backup file",
            .log = "Initializing Quorvane from user-provided backup file...",
            .opening = "Initializing Quorvane from user-provided backup file...",
            .failure = "Error initializing Quorvane from backup",
            .success = "Initialization done",
            .action = [&run] {
              const RunSettings& s = run.settings;
              return initFromBackup(run.system, s.bakFile, s.nodeName, s.saName, s.saPass, s.saEmail);
            }};
  }
  return {.journal = "Generating setup security code",
          .log = "Generating setup security code...",
          .opening = "Generating setup security code...",
          .failure = "Error generating setup security code",
          .success = "Initialization done",
          .action = [&run, &handOver]() -> Error {
            // Runs after `initialisation` has returned; `handOver` refers to the caller's string,
            // which has to live until the steps are done. On an error it is left as it was.
            auto text = genSSC(run.system);
            if (!text) return text.error();
            handOver = std::move(*text);
            return {};
          }};
}

// The steps of a new installation in their order. Each fatal step is
// recorded in the run journal before it changes the host (the folders are
// the run's first step, recorded with its start).
std::vector<Step> installSteps(Run& run, const PayloadTree& payload, std::string& handOver, Error& recordError) {
  // The actions run after this function has returned. Their captured references lead to the
  // caller's objects, so `run`, `payload`, `handOver` and `recordError` must outlive the list.
  // Keep the order: programs are copied before they are called, the database is registered before
  // it is started and started before the initialisation, and Web/REST is installed before its
  // start.
  System& sys = run.system;
  return {
      {.log = fmt::format("Creating folder {}", layout::kData),
       .form = Opening::None,
       .failure = "Error creating config folder",
       .closing = "",
       .action = [&sys] { return sys.makeFolder(layout::kData); }},
      {.log = fmt::format("Creating folder {}", layout::kBin),
       .form = Opening::None,
       .failure = "Error creating bin folder",
       .success = "Necessary folders created",
       .closing = "",
       .action = [&sys] { return sys.makeFolder(layout::kBin); }},
      {.journal = "Copying files to destination folders",
       .log = "Copying files to destination folders...",
       .opening = "Copying files to destination folders...",
       .form = Opening::Line,
       .failure = "Error copying files",
       .success = "Files copied, ready to configure services",
       .closing = fmt::format("{} Files copied, ready to configure services", console::kStep),
       .action = [&sys, &payload] { return sys.copyPayload(payload, false); }},
      installDatabaseStep(sys),
      {.journal = "Creating TLS certificate and key to access MarloDB",
       .log = "Creating TLS certificate and key to access MarloDB...",
       .opening = "Creating TLS certificate and key to access MarloDB...",
       .failure = "Error creating certificate and/or key",
       .success = "TLS certificate and key created",
       .action = [&sys] { return createClientCert(sys); }},
      {.journal = "Starting MarloDB service",
       .log = "starting MarloDB service... ",
       .opening = "Starting MarloDB service...",
       .failure = "Error starting MarloDB service",
       .success = "MarloDB service started",
       .action = [&sys] { return sys.startDatabaseService(); }},
      initialisation(run, handOver),
      {.journal = "Installing Web/REST service",
       .log = "Installing Web/REST service...",
       .opening = "Installing Quorvane's Web/REST service...",
       .failure = "Error installing Web/REST service",
       .success = "Web/REST service installed",
       .action = [&sys] { return sys.installWebRestService(); }},
      {.journal = "Starting Web/REST service",
       .log = "Starting Web/REST service...",
       .opening = "Starting Quorvane's Web/REST service...",
       .failure = "Error starting Web/REST service",
       .success = "Web/REST service started",
       .action = [&sys] { return sys.startWebRestService(); }},
      // From here on a failure is a warning: the installation runs.
      {.journal = "Configuring uninstaller",
       .log = "Configuring uninstaller...",
       .opening = "Configuring uninstaller...",
       .failure = "Could not configure uninstaller",
       .onFailure = OnFailure::Warning,
       .success = "Uninstaller configured",
       .action = [&sys] { return sys.configureUninstaller(); }},
      // The record: without it the next run could not know what is
      // installed, so its failure fails the run (the installation stays).
      {.log = "Performing post-install tasks...",
       .opening = "Performing post-install tasks...",
       .failure = "Could not write the installation record",
       .onFailure = OnFailure::Failing,
       .actionLogsFailure = true,
       .success = "Post-install tasks completed",
       .action =
           [&run, &handOver, &recordError] {
             // `handOver` was filled by the initialisation step earlier in the list. The error is
             // returned for the step's failure line and also kept in `recordError`, since the
             // caller needs it after the list to close the journal as a failure and leave out the
             // success lines.
             recordError = recordInstallation(run.system, run.settings, true, handOver, run.keyPin);
             return recordError;
           }},
  };
}

// The last lines of an installation that runs but whose record or journal
// could not be written: no success line; what to do, then the hand-over so
// that the set-up can go on.
void showUnrecorded(const Run& run, const std::string& handOver) {
  console::printLine({console::kDetail,
                      fmt::format("Quorvane is installed and running, but setup could not record it; fix what is "
                                  "named above in {}, then run \"qv6-setup install\" to record it",
                                  layout::kStateDir)});
  logger::Error("Installation not recorded, setup ends with a failure; the installation stays in place");
  if (run.settings.fromBackup()) {
    console::printStyledLine(console::Style::Bold, {kSuperAdminAddress});
  } else {
    console::printStyledLine(console::Style::Bold, {handOver});
  }
}

// When a fatal step ends the list, the status goes back with the journal still open and `install`
// closes it. Otherwise the journal is closed here, before the last lines, so that success is
// announced only once it is on record.
int runInstallSteps(Run& run, const PayloadTree& payload, const RootSnapshot& before) {
  // Set before the first step, so that together with `signalFailsStep` an interrupt counts as a
  // failed step and takes the rollback path.
  run.system.stopOnSignals();
  std::string handOver;
  const StepPolicy policy{
      .signalFailsStep = true,
      .onFatal =
          [&run, &before](const Step&, const Error&) {
            // Signals are held first: an interrupt in the middle of the rollback could leave the
            // host half cleaned.
            run.system.holdSignals();
            // The journal notes the rollback before anything is undone, so that a run which dies
            // during it leaves a trace for the next one. With `noRollback` the note is left out,
            // but `sysRollbackInstall` is still called and sees the setting through `run`.
            if (!run.settings.noRollback) run.journal.recordRollback();
            sysRollbackInstall(run, before);
          },
  };
  Error recordError;
  // Zero does not mean that every step worked: warnings have been passed over, and `recordError`
  // may be set. That is why it is tested separately below.
  if (int status = runSteps(run, installSteps(run, payload, handOver, recordError), policy)) return status;
  // Example: the services run but the record cannot be written. `recordError` is set, the journal
  // ends as "failure", `showUnrecorded` prints the way on, and the exit status is `kExitFailure`
  // without a rollback.
  Error closed = run.journal.end(recordError ? "failure" : "success");
  if (closed) console::printLine({console::kDetail, closed.text()});
  if (recordError || closed) {
    showUnrecorded(run, handOver);
    return kExitFailure;
  }

  if (run.settings.fromBackup()) {
    console::printStyledLine(console::Style::Headline,
                             {"Success! You can now log into the SuperAdmin UI via your browser:"});
    console::printStyledLine(console::Style::Bold, {kSuperAdminAddress});
  } else {
    console::printStyledLine(console::Style::Headline, {"Success! The setup process will now continue in your browser:"});
    console::printStyledLine(console::Style::Bold, {handOver});
  }
  return kExitSuccess;
}

}  // namespace

int install(Run& run, const PayloadTree& payload, const RootSnapshot& before) {
  // The start is recorded together with `before` ahead of the first folder. When that fails the
  // function returns before a step has run, so there is nothing to roll back.
  if (auto err = run.journal.begin(RunKind::NewInstallation, "Creating folders", {}, before)) {
    console::printLine({"<red>!!</> Could not write the run journal, setup cannot continue:", err.text()});
    return kExitFailure;
  }
  const int status = runInstallSteps(run, payload, before);
  // A run that ended early (a fatal step) is closed here; a finished one
  // closed its journal before its last lines.
  if (auto err = run.journal.end("failure")) {
    console::printLine({console::kDetail, err.text()});
    // A journal that cannot be closed makes the run a failure, whatever status the steps gave.
    return kExitFailure;
  }
  return status;
}

}  // namespace qv6
