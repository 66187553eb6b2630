/*
 * Works out what an install or uninstall run would do, without carrying it out, and prints it as
 * text or JSON. `PlanInstall` and `PlanUninstall` make the checks that come before a run, then let
 * `planInstall` or `planUninstall` question the host and fill a plan. A refusal ends the planning
 * early and is stored in the plan, so refused and accepted plans take the same way out. The
 * printers and `planExitStatus` read just the plan, which keeps the printed verdict and the exit
 * status in step. The order inside `planInstall` matters: recovery decides the sequence, and the
 * sequence decides files, room and services.
 */
#include "flows/plan.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/exit_status.h"
#include "base/settings.h"
#include "base/stdout.h"
#include "console/progress_bar.h"
#include "files/json_text.h"
#include "flows/host_checks.h"
#include "flows/host_system.h"
#include "flows/key_pin.h"
#include "flows/maintenance.h"
#include "flows/record_installation.h"
#include "host/layout.h"
#include "host/run_lock.h"

namespace qv6 {
namespace {

// A name with a dot counts as complete: "w1" becomes "w1.service", while "w1.service" stays. Unit
// names in the plan have to share this form, since they are compared with and listed beside the
// two constants below.
std::string unitName(std::string unit) {
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

const std::string kDatabaseService = layout::kDatabaseUnit + ".service";
const std::string kWebRestService = layout::kWebRestUnit + ".service";

// Expects the full name with its suffix, as `unitName` returns it.
std::string unitPath(const std::string& unit) { return layout::kUnitDir + "/" + unit; }

// The findings of the comparison outside the root, by path.
bool foundAt(const CheckResult& found, const std::string& path) {
  return std::any_of(found.findings.begin(), found.findings.end(),
                     [&path](const Finding& finding) { return finding.path == path; });
}

// Every unit the recovery of an interrupted new installation or removal
// stops and removes: the workers, then the two units.
std::vector<std::string> unitsRemovedByRecovery(System& system) {
  std::vector<std::string> units;
  // Workers that cannot be listed do not stop the plan: it then names the two fixed units alone.
  // The result therefore has at least two entries, which `planInstall` relies on for `keepConfig`.
  if (auto workers = system.allWorkers()) {
    for (const std::string& worker : *workers) units.push_back(unitName(worker));
  }
  units.push_back(kWebRestService);
  units.push_back(kDatabaseService);
  return units;
}

// How a new installation initialises the product.
std::string fromBackupLine(const RunSettings& settings) {
  return settings.fromBackup() ? fmt::format("Quorvane initialised from the backup {} as node {}", settings.bakFile,
                                             settings.nodeName)
                               : std::string("a setup security code generated: the set-up continues in the browser");
}

// The services of the sequence, and what the sequence changes besides the
// files.
void planServices(Run& run, InstallPlan& plan, const std::vector<std::string>& recordedWorkers,
                  const CheckResult& found) {
  System& sys = run.system;
  // Both recoveries take the installation away before the sequence starts. What runs on the host
  // now says nothing about the state the sequence will meet, so active workers are ignored and
  // each started service counts as a change. An empty `recovery` compares unequal to both values.
  const bool freshHost = plan.recovery == RecoveryAction::RollBack || plan.recovery == RecoveryAction::FinishRemoval;
  if (plan.recovery == RecoveryAction::FinishForward) {
    plan.started.push_back(kWebRestService);
    plan.otherChanges.push_back("the interrupted new installation is finished: its Web/REST service started, the "
                                "uninstaller copied, the record written");
  }
  // Nothing has to be stopped, so `stopped` stays empty. The lines follow the steps of the new
  // installation: database service, Web/REST service, initialisation, setup program, record. Keep
  // them in line with that step list.
  if (plan.sequence == Sequence::NewInstallation) {
    plan.started = {kDatabaseService, kWebRestService};
    plan.otherChanges.push_back(fmt::format("{} registered by the database and enabled", kDatabaseService));
    plan.otherChanges.push_back(fmt::format("{} written and enabled", unitPath(kWebRestService)));
    plan.otherChanges.push_back(fromBackupLine(run.settings));
    plan.otherChanges.push_back(fmt::format("{} copied from this setup program", layout::kInstalledSetup));
    plan.otherChanges.push_back(fmt::format("the installation record written (version {})", plan.payloadVersion));
    return;
  }
  // A maintenance: the workers active now and those remembered as stopped.
  std::vector<std::string> active;
  // A failed query leaves the list empty; the plan goes on without active workers.
  if (!freshHost) {
    if (auto workers = sys.activeWorkers()) active = std::move(*workers);
  }
  const std::vector<std::string> remembered = rememberedWorkers(run.journal, recordedWorkers);
  std::vector<std::string> existing;
  // The unit files matter only for remembered workers, so they are not queried without any. On a
  // fresh host `existing` stays empty, and `workersToRestart` then drops the remembered ones,
  // whose unit files go with the recovery.
  if (!remembered.empty() && !freshHost) {
    if (auto all = sys.allWorkers()) existing = std::move(*all);
  }
  // Example: w2 is active, w1 and w3 are remembered, and unit files exist for w1 and w2. The
  // result is w1 and w2; w3 is gone from the host and is left out.
  const WorkerList workers = workersToRestart(std::move(active), remembered, existing);
  // Workers stop first and the database last; the start goes the other way round. With one worker
  // w1 the stop order is w1, Web/REST, database and the start order database, Web/REST, w1. The
  // lists keep the order of the run, so do not sort them.
  for (const std::string& worker : workers.workers) plan.stopped.push_back(unitName(worker));
  plan.stopped.push_back(kWebRestService);
  plan.stopped.push_back(kDatabaseService);
  plan.started.push_back(kDatabaseService);
  plan.started.push_back(kWebRestService);
  for (const std::string& worker : workers.workers) plan.started.push_back(unitName(worker));

  // Services that are not running now and would be: a change. Those the
  // run stops and starts again end as they were.
  for (const std::string& unit : plan.started) {
    // This line decides between exit status 0 and 2 when the files are the same: a service that is
    // merely restarted adds nothing to `otherChanges`, while a remembered worker that is down now
    // does.
    if (freshHost || !sys.serviceActive(unit)) plan.otherChanges.push_back(fmt::format("{} started", unit));
  }
  // Unit files are listed for a repair alone; a finding at one of them during an update adds no
  // line here.
  if (plan.sequence == Sequence::Repair) {
    if (foundAt(found, unitPath(kDatabaseService))) {
      plan.otherChanges.push_back(fmt::format("{} registered again by the database", kDatabaseService));
    }
    if (foundAt(found, unitPath(kWebRestService))) {
      plan.otherChanges.push_back(fmt::format("{} written again", unitPath(kWebRestService)));
    }
  }
  if (foundAt(found, layout::kInstalledSetup)) {
    plan.otherChanges.push_back(fmt::format("{} replaced by this setup program", layout::kInstalledSetup));
  }
  // An empty version means no record could be read, so one will be written. With a record the
  // versions are compared for equality only: the same version adds no line, a different one shows
  // old and new.
  if (!plan.installedVersion) {
    plan.otherChanges.push_back(fmt::format("the installation record written (version {})", plan.payloadVersion));
  } else if (*plan.installedVersion != plan.payloadVersion) {
    plan.otherChanges.push_back(
        fmt::format("the installation record: version {} -> {}", *plan.installedVersion, plan.payloadVersion));
  }
}

}  // namespace

// The checks run in a fixed order and the first refusal returns at once, with the plan filled as
// far as it got. `payloadVersion`, for example, is still empty when the signatures fail, and the
// JSON form then shows null.
InstallPlan planInstall(Run& run) {
  System& sys = run.system;
  InstallPlan plan;
  // A true result is the failure here.
  if (sys.validateSignatures()) {
    plan.refusal = Refusal{.reason = "signature", .text = "Object signatures validation failed, the installer cannot run"};
    return plan;
  }
  // Opened just to learn whether it opens; the result is dropped at the end of the `if`, and the
  // contents come from `payloadManifest` below.
  if (auto payload = sys.openPayload(); !payload) {
    plan.refusal = Refusal{.reason = "payload",
                           .text = fmt::format("Failed to create sub-VFS, setup cannot continue: {}",
                                               payload.error().text())};
    return plan;
  }
  auto manifest = sys.payloadManifest();
  if (!manifest) {
    plan.refusal = Refusal{.reason = "payload",
                           .text = fmt::format("The payload manifest cannot be read, setup cannot tell what the run "
                                               "would write: {}",
                                               manifest.error().text())};
    return plan;
  }
  plan.payloadVersion = manifest->version;
  // Two tests: the read has to work, and a record has to be there. Neither case refuses the run;
  // the installed version stays empty and is shown as unknown.
  if (auto record = sys.readRecord(); record && *record) plan.installedVersion = (*record)->version;

  // Assignment and test in one: the refusal is stored in the plan and, when there is one,
  // returned. The same form is used for the other refusals below.
  if ((plan.refusal = downgradeRefusal(sys, run.settings))) return plan;
  KeyCheck key = judgeSigningKey(sys, run.settings);
  if ((plan.refusal = key.refusal)) return plan;
  // Has to come before `interruptedRun` and `rememberedWorkers`, which read the loaded journal. An
  // unreadable journal refuses an installation, whereas `planUninstall` turns it into a warning.
  if (auto err = run.journal.load()) {
    plan.refusal = journalRefusal(err);
    return plan;
  }

  // Set only when an interrupted maintenance is taken up; otherwise `chooseSequence` decides by
  // the flags and the state of the host.
  std::optional<RunKind> continued;
  std::vector<std::string> recordedWorkers;
  bool isUpdate = false;
  plan.interrupted = run.journal.interruptedRun();
  if (plan.interrupted) {
    // From here on `interrupted` and `recovery` are set together or not at all; the printers test
    // both before they use them.
    plan.recovery = recoveryOf(*plan.interrupted);
    const std::string what = describeInterrupted(*plan.interrupted);
    switch (*plan.recovery) {
      case RecoveryAction::RollBackUpdate:
      case RecoveryAction::ContinueMaintenance:
        // The run carries on with the kind it was started as, not the one asked for now. The
        // recorded workers are needed because the interrupted run may have stopped them already,
        // so that a query for active workers would miss them.
        continued = plan.interrupted->kind;
        recordedWorkers = plan.interrupted->activeWorkers;
        isUpdate = true;
        break;
      case RecoveryAction::FinishForward:
        isUpdate = sysIsUpdate(sys, run.settings);
        break;
      case RecoveryAction::RollBack:
        // Tested before the fall-through, so only a rollback can be refused for this reason;
        // finishing a removal enters at the next label and skips the test.
        if ((plan.refusal = inUseRefusal(sys, *plan.interrupted, what))) return plan;
        [[fallthrough]];
      case RecoveryAction::FinishRemoval:
        // The installed programs go with the recovery: only the flags make
        // the run that follows a maintenance.
        plan.removedUnits = unitsRemovedByRecovery(sys);
        isUpdate = run.settings.update || run.settings.repair;
        break;
    }
  } else {
    isUpdate = sysIsUpdate(sys, run.settings);
  }
  plan.sequence = chooseSequence(isUpdate, run.settings.repair, continued);
  // Left-overs of an interrupted run are dealt with by its recovery, so an installation found on
  // the host is a reason to refuse only when there is none.
  if (plan.sequence == Sequence::NewInstallation && !plan.recovery) {
    if ((plan.refusal = existingInstallationRefusal(sys))) return plan;
    // The snapshot itself is not used: a real run needs it as the base of its rollback, so a root
    // that cannot be read has to show up in the plan already.
    if (auto before = sys.snapshotRoot(); !before) {
      plan.refusal = Refusal{.reason = "root-unreadable",
                             .text = fmt::format("Could not record what {} holds, setup cannot continue: {}",
                                                 layout::kRoot, before.error().text())};
      return plan;
    }
  }

  // Describes the host as it would be after this payload was installed by this setup program. The
  // comparison then gives the differences, from which both the file list and the lines on units
  // and setup program are made.
  InstallRecord expected;
  addDeployedManifest(expected, *manifest);
  expected.setupProgramSha256 = sys.setupProgramDigest();
  const CheckResult found = sys.compareInstalled(expected);
  // The configuration is kept by an update, not by a repair, and only if it is there.
  // `removedUnits` stands for a recovery that clears the host: it is filled in those two cases
  // alone and then has at least the two service units, so a configuration still on disk now does
  // not count as kept.
  const bool keepConfig = plan.sequence == Sequence::Update && sys.fileExists(layout::kMarlodConfig) &&
                          plan.removedUnits.empty();
  // A maintenance stages the whole payload beside the installed tree and is
  // refused, before anything is stopped, when that does not fit.
  const bool maintenance = plan.sequence != Sequence::NewInstallation;
  auto free = sys.freeSpace();
  // Unknown free space does not refuse the run; the plan then leaves out the comparison, and the
  // JSON form has null.
  if (free) plan.spaceFree = free->bytes;
  if (maintenance) {
    StagingRoom room = stagingRoom(*manifest, keepConfig);
    // The snapshot comes on top of the staged tree: 300 MiB of staging and 200 MiB of snapshot
    // make 500 MiB. If its size cannot be found, the staging room alone is tested.
    if (run.settings.rollbackOnFailure) {
      // As the run counts it: the snapshot as a full copy.
      if (auto bytes = sys.snapshotRoom()) room.bytes += *bytes;
    }
    plan.spaceNeeded = room.bytes;
    // `spaceNeeded` is stored before this test, so a plan refused for lack of room still reports
    // the figure.
    if (free && (plan.refusal = stagingRefusal(room, *free))) return plan;
  }
  plan.files = classifyFiles(*manifest, found, layout::kRoot, keepConfig);
  planServices(run, plan, recordedWorkers, found);
  // A key already pinned in the same form changes nothing. For a new installation the pin gets no
  // line of its own.
  if (key.pin && key.pin->how != KeyPin::How::Same && plan.sequence != Sequence::NewInstallation) {
    plan.otherChanges.push_back(fmt::format("the signing key {} pinned", key.pin->fingerprint));
  }
  // A new installation has no staged tree, so the need is the bytes the files take. It is worked
  // out after `classifyFiles` and is not a ground for refusal; the text form adds a warning
  // instead.
  if (!maintenance) plan.spaceNeeded = summarise(plan.files).bytesWritten;
  return plan;
}

// A new installation or a recovery counts as a change by itself. A maintenance counts only through
// its files or `otherChanges`: if the files, versions and key are the same and the services are
// up, the answer is false, although `stopped` and `started` are filled.
bool planChangesHost(const InstallPlan& plan) {
  if (plan.refusal) return false;
  return plan.sequence == Sequence::NewInstallation || plan.recovery || summarise(plan.files).changes() ||
         !plan.otherChanges.empty();
}

int planExitStatus(const InstallPlan& plan) {
  if (plan.refusal) return kExitFailure;
  return planChangesHost(plan) ? kExitPlanChanges : kExitSuccess;
}

namespace {

// These words are the `action` of the decision in the JSON output. Programs may read them, so
// renaming one changes the output format.
std::string sequenceName(Sequence sequence) {
  switch (sequence) {
    case Sequence::NewInstallation: return "new-installation";
    case Sequence::Update: return "update";
    case Sequence::Repair: return "repair";
  }
  return "update";
}

std::string recoveryName(RecoveryAction action) {
  switch (action) {
    case RecoveryAction::ContinueMaintenance: return "continue";
    case RecoveryAction::RollBackUpdate: return "roll-back-update";
    case RecoveryAction::FinishForward: return "finish";
    case RecoveryAction::RollBack: return "roll-back";
    case RecoveryAction::FinishRemoval: return "finish-removal";
  }
  return "continue";
}

// The version to go back to comes from the rollback data of the interrupted run; without such data
// a question mark stands in for it.
std::string recoveryWords(const JournalRun& interrupted, RecoveryAction action) {
  const std::string what = describeInterrupted(interrupted);
  switch (action) {
    case RecoveryAction::ContinueMaintenance: return what + " is continued as a maintenance";
    case RecoveryAction::RollBackUpdate:
      return fmt::format("{} is rolled back to version {} (its files, database snapshot and unit files put back), "
                         "and the run ends there",
                         what, interrupted.rollback ? interrupted.rollback->from : std::string("?"));
    case RecoveryAction::FinishForward: return what + " is finished";
    case RecoveryAction::RollBack:
      return what + " is rolled back (what it made at and below " + layout::kRoot + " and every unit removed)";
    case RecoveryAction::FinishRemoval:
      return what + " is finished (every unit, " + layout::kRoot + " and the record removed)";
  }
  return what;
}

// Leading blanks from `humanBytes` are cut, because the size is put into running text and
// brackets, not into a column.
std::string bytes(std::uint64_t n) {
  std::string text = humanBytes(static_cast<double>(n));
  text.erase(0, text.find_first_not_of(' '));
  return text;
}

// Labels are padded to 14 characters: "Files:" has 6 and gets 8 blanks. An empty label gives a
// continuation line whose value stands under the one above.
std::string row(std::string_view name, std::string_view value) { return fmt::format("{:<14}{}\n", name, value); }

std::string verdict(int status) {
  switch (status) {
    case kExitFailure: return "the run would be refused (exit status 1)";
    case kExitPlanChanges: return "the run would change this host (exit status 2)";
    default: return "the run would change nothing (exit status 0)";
  }
}

std::string refusalText(const Refusal& refusal) {
  std::string out = row("Decision:", fmt::format("refused ({})", refusal.reason));
  out += row("", refusal.text);
  for (const std::string& detail : refusal.details) out += row("", detail);
  return out;
}

std::string decisionWords(const InstallPlan& plan) {
  const std::string to = plan.payloadVersion;
  switch (plan.sequence) {
    case Sequence::NewInstallation: return fmt::format("new installation of Quorvane {}", to);
    case Sequence::Update:
      return fmt::format("maintenance (update/upgrade) of Quorvane {} to {}", plan.installedVersion.value_or("unknown"),
                         to);
    case Sequence::Repair:
      return fmt::format("maintenance (repair) of Quorvane {} with {}", plan.installedVersion.value_or("unknown"), to);
  }
  return {};
}

// Both branches are spelled out as `Json`, because the conditional needs one common type for a
// string and a null.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json refusalJson(const std::optional<Refusal>& refusal) {
  if (!refusal) return nullptr;
  return {{"reason", refusal->reason}, {"message", refusal->text}, {"details", refusal->details}};
}

}  // namespace

std::string installPlanText(const InstallPlan& plan) {
  std::string out = "Plan of qv6-setup install: nothing on this host was changed\n\n";
  const int status = planExitStatus(plan);
  // A refused plan may be half filled, so its text ends after the reason and the result; empty
  // lists would read as if nothing had to be done.
  if (plan.refusal) return out + refusalText(*plan.refusal) + "\n" + row("Result:", verdict(status));
  if (plan.interrupted && plan.recovery) out += row("Recovery:", recoveryWords(*plan.interrupted, *plan.recovery));
  out += row("Decision:", decisionWords(plan));
  const FileSummary sum = summarise(plan.files);
  out += row("Files:", fmt::format("{} added, {} replaced, {} unchanged, {} kept, {} removed", sum.added, sum.replaced,
                                   sum.unchanged, sum.kept, sum.removed));
  for (const FileChange& file : plan.files) {
    // Unchanged files appear in the count above but not in the list.
    if (file.action == FileAction::Unchanged) continue;
    std::string what = file.path;
    if (file.action == FileAction::Kept) {
      what += " (configuration, kept by an update)";
    } else if (file.action != FileAction::Removed) {
      what += " (" + bytes(file.size) + ")";
    }
    out += fmt::format("  {:<12}{}\n", fileActionName(file.action), what);
  }
  if (!plan.removedUnits.empty()) out += row("Removed:", fmt::format("{}", fmt::join(plan.removedUnits, " ")));
  out += row("Stopped:", plan.stopped.empty() ? "none" : fmt::format("{}", fmt::join(plan.stopped, " ")));
  out += row("Started:", plan.started.empty() ? "none" : fmt::format("{}", fmt::join(plan.started, " ")));
  for (std::size_t i = 0; i < plan.otherChanges.size(); ++i) out += row(i == 0 ? "Also:" : "", plan.otherChanges[i]);
  std::string space = fmt::format("{} written", bytes(plan.spaceNeeded));
  if (plan.spaceFree) {
    space += fmt::format(", {} free on the file system of {}", bytes(*plan.spaceFree), layout::kRoot);
    // Equal figures are enough here and in the JSON form. A maintenance short of room has been
    // refused already, so this warning concerns a new installation.
    if (*plan.spaceFree < plan.spaceNeeded) space += ": NOT ENOUGH, the copy would fail";
  }
  out += row("Space:", space);
  return out + row("Result:", verdict(status));
}

// Unlike the text form, this has the same keys for a refused plan, with the values known up to the
// refusal. The file list includes unchanged files.
std::string installPlanJson(const InstallPlan& plan) {
  const FileSummary sum = summarise(plan.files);
  // Made an array explicitly, so that a plan without files gives an empty list and not null.
  Json files = Json::array();
  for (const FileChange& file : plan.files) {
    files.push_back({{"path", file.path},
                     {"action", fileActionName(file.action)},
                     {"size", file.action == FileAction::Removed ? Json(nullptr) : Json(file.size)}});
  }
  Json recovery = nullptr;
  if (plan.interrupted && plan.recovery) {
    recovery = {{"kind", runKindName(plan.interrupted->kind)},
                {"step", plan.interrupted->step},
                {"action", recoveryName(*plan.recovery)}};
  }
  const Json doc = {
      {"command", "install"},
      {"decision",
       {{"action", plan.refusal ? std::string("refused") : sequenceName(plan.sequence)},
        {"refusal", refusalJson(plan.refusal)},
        {"recovery", recovery}}},
      {"version", {{"installed", orNull(plan.installedVersion)}, {"payload", plan.payloadVersion.empty() ? Json(nullptr) : Json(plan.payloadVersion)}}},
      {"files", files},
      {"summary",
       {{"added", sum.added},
        {"replaced", sum.replaced},
        {"unchanged", sum.unchanged},
        {"kept", sum.kept},
        {"removed", sum.removed},
        {"bytes_written", sum.bytesWritten}}},
      {"services", {{"stop", plan.stopped}, {"start", plan.started}, {"remove", plan.removedUnits}}},
      {"other_changes", plan.otherChanges},
      {"space",
       {{"needed", plan.spaceNeeded},
        {"free", plan.spaceFree ? Json(*plan.spaceFree) : Json(nullptr)},
        {"enough", plan.spaceFree ? Json(*plan.spaceFree >= plan.spaceNeeded) : Json(nullptr)}}},
      {"changes", planChangesHost(plan)},
      {"exit_status", planExitStatus(plan)},
  };
  return dumpJson(doc, 2) + "\n";
}

// What goes is read from the host itself, not from the installation record, so remains of a broken
// installation are found too. The record supplies just the version.
UninstallPlan planUninstall(Run& run) {
  System& sys = run.system;
  UninstallPlan plan;
  if ((plan.refusal = removingProgramRefusal(sys))) return plan;
  if (auto record = sys.readRecord(); record && *record) plan.installedVersion = (*record)->version;
  if (auto err = run.journal.load()) {
    plan.journalWarning = err.text();
  } else {
    plan.interrupted = run.journal.interruptedRun();
  }
  if (auto workers = sys.allWorkers()) {
    for (const std::string& worker : *workers) plan.removedUnits.push_back(unitName(worker));
  }
  // Either sign is enough: a service may still run after its unit file is gone, and a unit file
  // may exist without a running service.
  for (const std::string& unit : {kWebRestService, kDatabaseService}) {
    if (!sys.pathMissing(unitPath(unit)) || sys.serviceActive(unit)) plan.removedUnits.push_back(unit);
  }
  for (const std::string& unit : plan.removedUnits) {
    if (sys.serviceActive(unit)) plan.stopped.push_back(unit);
  }
  // The state folder stays with the run history; the record and the
  // journal go with the installation.
  for (const std::string& path : {layout::kRoot, layout::kStateDir + "/" + layout::kRecordFile,
                                  layout::kStateDir + "/" + layout::kJournalFile}) {
    if (!sys.pathMissing(path)) plan.removedPaths.push_back(path);
  }
  // True as soon as one unit or path is left. A lone journal file, for example, makes this a
  // removal with exit status 2.
  plan.installed = !plan.removedUnits.empty() || !plan.removedPaths.empty();
  return plan;
}

int planExitStatus(const UninstallPlan& plan) {
  if (plan.refusal) return kExitFailure;
  return plan.installed ? kExitPlanChanges : kExitSuccess;
}

std::string uninstallPlanText(const UninstallPlan& plan) {
  std::string out = "Plan of qv6-setup uninstall: nothing on this host was changed\n\n";
  const int status = planExitStatus(plan);
  if (plan.refusal) return out + refusalText(*plan.refusal) + "\n" + row("Result:", verdict(status));
  if (plan.journalWarning) {
    out += row("Journal:", fmt::format("cannot be read ({}); removed with the state folder", *plan.journalWarning));
  }
  if (plan.interrupted) out += row("Recovery:", describeInterrupted(*plan.interrupted) + " is finished by the removal");
  out += row("Decision:", !plan.installed ? std::string("nothing to remove")
                                          : fmt::format("removal of Quorvane {}",
                                                        plan.installedVersion.value_or("(version unknown)")));
  out += row("Stopped:", plan.stopped.empty() ? "none" : fmt::format("{}", fmt::join(plan.stopped, " ")));
  out += row("Removed:", plan.removedUnits.empty() ? "no unit" : fmt::format("{}", fmt::join(plan.removedUnits, " ")));
  for (const std::string& path : plan.removedPaths) {
    // Only the root gets the addition, since its removal takes the data along; the record and the
    // journal are single files.
    out += row("", path == layout::kRoot ? path + " with everything below it, the database included" : path);
  }
  out += row("Stays:", fmt::format("{}, {}/{} (the run history)", layout::kInstalledSetup, layout::kStateDir,
                                    layout::kHistoryFile));
  return out + row("Result:", verdict(status));
}

std::string uninstallPlanJson(const UninstallPlan& plan) {
  Json interrupted = nullptr;
  if (plan.interrupted) interrupted = {{"kind", runKindName(plan.interrupted->kind)}, {"step", plan.interrupted->step}};
  const Json doc = {
      {"command", "uninstall"},
      {"decision",
       {{"action", plan.refusal ? "refused" : plan.installed ? "removal" : "nothing"},
        {"refusal", refusalJson(plan.refusal)},
        {"recovery", interrupted}}},
      {"version", {{"installed", orNull(plan.installedVersion)}}},
      {"journal_warning", orNull(plan.journalWarning)},
      {"services", {{"stop", plan.stopped}, {"remove", plan.removedUnits}}},
      {"remove", plan.removedPaths},
      {"changes", !plan.refusal && plan.installed},
      {"exit_status", planExitStatus(plan)},
  };
  return dumpJson(doc, 2) + "\n";
}

namespace {

// The checks every run makes before its body, here without the lock: a run
// in progress, a link at the root. Nothing when the plan may go on.
std::optional<Refusal> refusedBeforeTheRun() {
  // The lock is looked at but not taken, so a plan describes the host at the moment it was made
  // and does not hold up a later run.
  if (runLockHeldElsewhere()) {
    return Refusal{.reason = "lock",
                   .text = fmt::format("Could not take the setup lock, setup cannot continue: {}: another setup run "
                                       "is in progress",
                                       kRunLockPath)};
  }
  return linkedRootRefusal();
}

// `Plan` selects the matching overload of `planExitStatus`. The exit status is that of the plan
// just printed, in either form.
template <class Plan>
int printPlan(Plan plan, std::string (*text)(const Plan&), std::string (*json)(const Plan&)) {
  writeStdout(settings().flag(key::kJson) ? json(plan) : text(plan));
  return planExitStatus(plan);
}

}  // namespace

// `Run` refers to `system`, `runSettings` and `journal`, so these are created first and live until
// the plan is printed. An early refusal is put into an otherwise empty plan, which gives callers
// of the JSON form a full document in that case too.
int PlanInstall() {
  HostSystem system;
  const RunSettings runSettings = RunSettings::from(settings());
  RunJournal journal(system);
  Run run{system, runSettings, journal};
  InstallPlan plan;
  if (auto refusal = refusedBeforeTheRun()) {
    plan.refusal = std::move(refusal);
  } else {
    plan = planInstall(run);
  }
  return printPlan<InstallPlan>(std::move(plan), installPlanText, installPlanJson);
}

int PlanUninstall() {
  HostSystem system;
  const RunSettings runSettings = RunSettings::from(settings());
  RunJournal journal(system);
  Run run{system, runSettings, journal};
  UninstallPlan plan;
  if (auto refusal = refusedBeforeTheRun()) {
    plan.refusal = std::move(refusal);
  } else {
    // Reached only without an early refusal; the journal is loaded inside, so nothing has to be
    // prepared here.
    plan = planUninstall(run);
  }
  return printPlan<UninstallPlan>(std::move(plan), uninstallPlanText, uninstallPlanJson);
}

}  // namespace qv6
