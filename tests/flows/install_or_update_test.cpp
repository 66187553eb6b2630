// The `install` driver against a recording host: a new installation, a
// maintenance or a refusal, from the flags, the installed programs, the
// traces of an installation and the run journal left by an earlier run.
#include "flows/install_or_update.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "flows/fake_system.h"
#include "flows/flow_run.h"
#include "flows/uninstall.h"
#include "support/log_capture.h"

namespace qv6 {
namespace {

using testing::FakeSystem;
using testing::FlowOutcome;
using testing::LogCapture;
using testing::runFlow;

FlowOutcome installOn(FakeSystem& sys, const RunSettings& settings) {
  return runFlow(sys, settings, [](Run& run) { return installOrUpdate(run); });
}

// The whole line must match, marker and ending included, so a progress line that ends in ERROR
// does not pass for one that ends in DONE.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What a run went on with, read from the first call that changes the host.
std::string sequenceOf(const FakeSystem& sys) {
  // The first journal write that names one of the three kinds decides. Calls of a recovery before
  // it, such as "remove qv6-webrest" or "journal ended: success", match no prefix and are passed
  // over.
  for (const auto& call : sys.calls) {
    if (call.starts_with("journal new-installation")) return "new installation";
    if (call.starts_with("journal update")) return "update";
    if (call.starts_with("journal repair")) return "repair";
  }
  // No run of these kinds was begun, which is what the tests expect of a refusal.
  return "none";
}

// The cases below treat a host as installed only when both programs are there; either one alone
// still leads to a new installation.
const std::string kWebRest = "/opt/Tellurix/ServerV6/bin/qv6-webrest";
const std::string kWorker = "/opt/Tellurix/ServerV6/bin/qv6-wrk";

TEST(InstallDriverTest, ChoosesBetweenNewInstallationMaintenanceAndRefusal) {
  struct Case {
    const char* name;
    RunSettings settings;
    std::set<std::string> programs;
    std::vector<std::string> evidence;
    // The text is the key the fake host looks up in its failures. "snapshot root" is looked up
    // there without being recorded, so it fails the run but does not show up among the calls.
    const char* failing;  // a planted failure, or ""
    int status;
    std::string sequence;
    std::string line;  // a console line the decision shows
  };
  // The flags outweigh what is found on the host: --update makes a maintenance even of a clean
  // host, and --repair wins when both are given. Without flags and programs, a single trace of an
  // installation is enough to refuse.
  const std::vector<Case> cases = {
      {"clean host", {}, {}, {}, "", 0, "new installation", ":: Setup has determined that this is a new installation"},
      {"both programs", {}, {kWebRest, kWorker}, {}, "", 0, "update",
       ":: Setup has determined that this is a maintenance (update/upgrade)"},
      {"both programs, --repair", {.repair = true}, {kWebRest, kWorker}, {}, "", 0, "repair",
       ":: Setup has determined that this is a maintenance (repair)"},
      {"only the Web/REST program", {}, {kWebRest}, {}, "", 0, "new installation",
       ":: Setup has determined that this is a new installation"},
      {"only the worker program", {}, {kWorker}, {}, "", 0, "new installation",
       ":: Setup has determined that this is a new installation"},
      {"--update on a clean host", {.update = true}, {}, {}, "", 0, "update",
       ":: Setup has determined that this is a maintenance (update/upgrade)"},
      {"--update --repair", {.update = true, .repair = true}, {}, {}, "", 0, "repair",
       ":: Setup has determined that this is a maintenance (repair)"},
      {"traces of an installation", {}, {}, {"/etc/systemd/system/qv6-marlodb.service"}, "", 1, "none",
       "!! Found: /etc/systemd/system/qv6-marlodb.service"},
      {"a root that cannot be read", {}, {}, {}, "snapshot root", 1, "none",
       ":: Could not record what /opt/Tellurix/ServerV6 holds, setup cannot continue: boom"},
      {"a signature that does not verify", {}, {}, {}, "check signatures", 1, "none",
       ":: Object signatures validation failed, the installer cannot run"},
      {"a payload that cannot be opened", {}, {}, {}, "open payload", 1, "none",
       ":: Failed to create sub-VFS, setup cannot continue: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, since a run changes its journal, record and active units.
    FakeSystem sys;
    sys.files = c.programs;
    sys.evidence = c.evidence;
    // Looks at the first character, so the empty string plants no failure.
    if (*c.failing) sys.failures[c.failing] = Error("boom");
    const FlowOutcome out = installOn(sys, c.settings);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(sequenceOf(sys), c.sequence);
    EXPECT_TRUE(has(out.console, c.line)) << ::testing::PrintToString(out.console);
    if (c.status != 0) {
      // A refusal has to come before the first journal write; a journal left behind would make the
      // next run recover from a run that never began.
      EXPECT_EQ(sys.journalWrites.size(), 0u);
    }
    // Made a std::string so that the characters are compared and not the pointers.
    if (c.failing == std::string("check signatures")) {
      EXPECT_EQ(sys.calls, std::vector<std::string>{"check signatures"});  // the payload is never opened
    }
  }
}

// Each state of the run journal at the start of `install` (README, "Run
// journal and recovery"): the recovery's line and removals, then what the
// run goes on with.
TEST(InstallDriverTest, RecoversFromEachJournalState) {
  // What the root held before the interrupted run. The fake host puts its description into the
  // call, hence "remove the run's work (a folder with 1 entries)" in the rows below, which shows
  // that the snapshot from the journal reaches the removal.
  const RootSnapshot held{.existed = true, .folder = true, .entries = {"notes.txt"}};
  auto interrupted = [&held](RunKind kind, std::string step, std::vector<std::string> workers = {}) {
    Journal journal{.version = "6.2.60"};
    journal.run = JournalRun{.kind = kind, .step = std::move(step), .startedAt = "2026-12-16T13:50:00Z",
                             .activeWorkers = std::move(workers)};
    // Only these two kinds are undone back to an earlier state of the root, so only they carry a
    // snapshot of it. A removal clears the whole root, and a maintenance is continued.
    if (kind == RunKind::NewInstallation || kind == RunKind::Rollback) journal.run->rootBefore = held;
    return journal;
  };
  // It has a last run but none in progress, so there is nothing to recover and the row behaves
  // like the one without a journal.
  const Journal idle{.version = "6.2.60",
                     .lastRun = JournalLastRun{.kind = RunKind::NewInstallation, .result = "success",
                                               .finishedAt = "2026-12-16T13:50:12Z"}};
  // The order matters: the workers go first, then the Web/REST service, and the database service
  // last.
  const std::vector<std::string> removeUnits = {"remove qv6-wrk-a.service", "remove qv6-webrest",
                                                "remove qv6-marlodb"};
  struct Case {
    const char* name;
    std::optional<Journal> journal;
    Error readError;
    RunSettings settings;
    std::string line;                     // the recovery's console line ("" none)
    std::vector<std::string> removals;    // the recovery's calls before the run goes on
    int status;
    std::string sequence;
  };
  // Takes the list by value, so removeUnits stays as it is for the other rows. The removal row
  // nests two calls and ends with five entries: the three units, "remove root" and "remove
  // record".
  auto with = [](std::vector<std::string> calls, const std::string& last) {
    calls.push_back(last);
    return calls;
  };
  // No program is on the host in these rows, so "update" and "repair" can only come from the
  // journal or the flag. An interrupted update becomes a repair when --repair is given, while an
  // interrupted repair stays one without any flag.
  const std::vector<Case> cases = {
      {"no journal", std::nullopt, {}, {}, "", {}, 0, "new installation"},
      {"no run in progress", idle, {}, {}, "", {}, 0, "new installation"},
      {"a new installation", interrupted(RunKind::NewInstallation, "Starting MarloDB service"), {}, {},
       ":: Found an interrupted new-installation (at: Starting MarloDB service), finishing its rollback... DONE",
       with(removeUnits, "remove the run's work (a folder with 1 entries)"), 0, "new installation"},
      {"a rollback", interrupted(RunKind::Rollback, "Rolling back installation"), {}, {},
       ":: Found an interrupted rollback (at: Rolling back installation), finishing its rollback... DONE",
       with(removeUnits, "remove the run's work (a folder with 1 entries)"), 0, "new installation"},
      {"a removal", interrupted(RunKind::Removal, "Removing files and folders"), {}, {},
       ":: Found an interrupted removal (at: Removing files and folders), finishing its removal... DONE",
       with(with(removeUnits, "remove root"), "remove record"), 0, "new installation"},
      {"an update", interrupted(RunKind::Update, "Stopping MarloDB service", {"qv6-wrk-a.service"}), {}, {},
       ":: Found an interrupted update (at: Stopping MarloDB service), continuing it as a maintenance", {}, 0,
       "update"},
      {"a repair", interrupted(RunKind::Repair, "Copying new files and directories"), {}, {},
       ":: Found an interrupted repair (at: Copying new files and directories), continuing it as a maintenance", {},
       0, "repair"},
      {"an update, run with --repair", interrupted(RunKind::Update, "Stopping Web/REST service"), {},
       {.repair = true},
       ":: Found an interrupted update (at: Stopping Web/REST service), continuing it as a maintenance", {}, 0,
       "repair"},
      {"a journal that cannot be read", std::nullopt,
       Error("/var/lib/qv6-setup/journal.json: not a valid run journal: truncated"), {},
       ":: Could not read the run journal, setup cannot continue: /var/lib/qv6-setup/journal.json: not a valid run "
       "journal: truncated",
       {}, 1, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    // The unit file gives the rollback and removal rows a worker to remove. As it is not in the
    // active set, a maintenance that starts it again must have taken its name from the journal.
    sys.workers = {"qv6-wrk-a.service"};  // a worker unit file, not running
    sys.journal = c.journal;
    sys.journalReadError = c.readError;
    const FlowOutcome out = installOn(sys, c.settings);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(sequenceOf(sys), c.sequence);
    if (!c.line.empty()) {
      EXPECT_TRUE(has(out.console, c.line)) << ::testing::PrintToString(out.console);
    }
    // The recovery's removals come first, before the run's own start.
    const auto start = std::find_if(sys.calls.begin(), sys.calls.end(),
                                    [](const std::string& call) { return call.starts_with("journal "); });
    // Collects what was removed before the first journal write. When the run is refused there is
    // no such write, the range covers all the calls, and the expected empty list means that
    // nothing at all was removed.
    std::vector<std::string> removals;
    // Other calls made before the journal, such as "check signatures" and "open payload", are left
    // out here.
    std::copy_if(sys.calls.begin(), start, std::back_inserter(removals),
                 [](const std::string& call) { return call.starts_with("remove"); });
    EXPECT_EQ(removals, c.removals);
    if (c.name == std::string("an update")) {
      // The worker the interrupted run had recorded as active is started
      // again, though it does not run now.
      EXPECT_EQ(sys.callsStartingWith("start qv6-wrk"), std::vector<std::string>{"start qv6-wrk-a.service"});
    }
  }
  // The refusal tells what to do by hand.
  FakeSystem sys;
  // The default settings and an otherwise clean host leave the unreadable journal as the only
  // reason to refuse.
  sys.journalReadError = Error("boom");
  const FlowOutcome out = installOn(sys, {});
  EXPECT_EQ(out.console.back(),
            "!! Run \"qv6-setup uninstall\" to remove the installation, or remove /var/lib/qv6-setup/journal.json "
            "after checking the host");
}

// A maintenance cut off while it exchanged its staged tree: the installed
// tree is put back before anything else (then the maintenance runs again);
// when that fails the run is refused with the way out, nothing else done.
TEST(InstallDriverTest, AnInterruptedExchangeIsUndoneFirst) {
  // Both passes start from the same journal and differ only in the planted failure.
  for (const bool undoFails : {false, true}) {
    SCOPED_TRACE(undoFails ? "the undo fails" : "undone");
    FakeSystem sys;
    Journal journal{.version = "6.2.60"};
    journal.run = JournalRun{.kind = RunKind::Update, .step = "Copying new files and directories",
                             .startedAt = "2026-12-16T13:50:00Z"};
    // A filled `at` means that the run stopped while it exchanged that entry; an empty one would
    // mean that the exchange was only planned. The one entry gives the "1 entries" in the call
    // looked for below.
    journal.run->exchange = JournalExchange{.entries = {{.path = "data/roots", .inode = 7}}, .at = "data/roots"};
    sys.journal = journal;
    // The key must be the call's exact text, the number of entries included, or the failure would
    // not be planted.
    if (undoFails) sys.failures["undo exchange of 1 entries"] = Error("rename a: boom");
    const FlowOutcome out = installOn(sys, {});
    const auto undo = std::find(sys.calls.begin(), sys.calls.end(), "undo exchange of 1 entries");
    // Checked first because the search below uses this position as its end and the message is only
    // meaningful if the call was made.
    ASSERT_NE(undo, sys.calls.end());
    // The search stops at the undo and returns that position when it finds nothing, so equality
    // means that no journal was written and no unit stopped before the installed files were back.
    EXPECT_EQ(std::find_if(sys.calls.begin(), undo,
                           [](const std::string& call) { return call.starts_with("journal ") || call.starts_with("stop "); }),
              undo)
        << "before the maintenance";
    if (!undoFails) {
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(sequenceOf(sys), "update");
      // The rest of the loop body is for the refused run.
      continue;
    }
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(sequenceOf(sys), "none");
    // The cause and the way out must be the last two lines, in this order, so that the operator is
    // left with what to do next.
    EXPECT_EQ(std::vector<std::string>(out.console.end() - 2, out.console.end()),
              (std::vector<std::string>{"!! Could not put back the installed files: rename a: boom",
                                        "!! Check /opt/Tellurix/ServerV6, then run \"qv6-setup install --repair\""}));
  }
}

// An interrupted new installation that had reached its Web/REST start is
// finished forward (nothing removed, then the run goes on as a maintenance);
// an earlier one is rolled back only when nothing below the root changed
// after its last record, otherwise refused with everything left in place.
TEST(InstallDriverTest, AnInterruptedInstallationIsFinishedOrKept) {
  // The last console line of each refused row. It offers both ways on, keeping the installation or
  // removing it with its data.
  const std::string kept =
      "!! The installation may be in use, nothing was removed. To keep it, check the host, remove "
      "/var/lib/qv6-setup/journal.json and run \"qv6-setup install --repair\"; to remove it with its data, run "
      "\"qv6-setup uninstall\"";
  struct Case {
    const char* name;
    RunKind kind;
    std::string step;
    // A path relative to the root, or none when nothing changed. The message shows it in full:
    // "notes.txt" becomes "/opt/Tellurix/ServerV6/notes.txt".
    std::optional<std::string> changed;
    std::map<std::string, Error> failures;
    std::vector<std::string> lines;  // the recovery's console lines, in order
    std::vector<std::string> calls;  // its calls before the run goes on
    bool refused;
  };
  // The recorded step decides. From "Starting Web/REST service" on, the run is finished by
  // starting that service again, even when it had already got to the uninstaller, and data written
  // since does not matter. If that start fails, the recovery falls back to the rollback, which is
  // why that row has three lines and both kinds of calls. At an earlier step a changed file, or a
  // root that cannot be looked at, refuses the run.
  const std::vector<Case> cases = {
      {"at its Web/REST start", RunKind::NewInstallation, "Starting Web/REST service", std::nullopt, {},
       {":: Found an interrupted new-installation (at: Starting Web/REST service), finishing it... DONE"},
       {"start webrest", "configure uninstaller", "write record", "journal ended: success"}, false},
      {"at the uninstaller, data written since", RunKind::NewInstallation, "Configuring uninstaller",
       "data/db/table.dat", {},
       {":: Found an interrupted new-installation (at: Configuring uninstaller), finishing it... DONE"},
       {"start webrest", "configure uninstaller", "write record", "journal ended: success"}, false},
      {"at its Web/REST start, which fails now", RunKind::NewInstallation, "Starting Web/REST service", std::nullopt,
       {{"start webrest", Error("exit status 1")}},
       {":: Found an interrupted new-installation (at: Starting Web/REST service), finishing it... ERROR",
        "!! Could not start the Web/REST service: exit status 1",
        ":: Found an interrupted new-installation (at: Starting Web/REST service), finishing its rollback... DONE"},
       {"start webrest", "remove qv6-webrest", "remove qv6-marlodb", "remove the run's work (absent)"}, false},
      {"before it, nothing changed", RunKind::NewInstallation, "Starting MarloDB service", std::nullopt, {},
       {":: Found an interrupted new-installation (at: Starting MarloDB service), finishing its rollback... DONE"},
       {"remove qv6-webrest", "remove qv6-marlodb", "remove the run's work (absent)"}, false},
      {"before it, data written since", RunKind::NewInstallation, "Installing MarloDB service", "data/db/table.dat",
       {},
       {":: Found an interrupted new-installation (at: Installing MarloDB service), setup cannot roll it back: "
        "/opt/Tellurix/ServerV6/data/db/table.dat was changed after that run stopped",
        kept},
       {}, true},
      {"a rollback, a file written since", RunKind::Rollback, "Rolling back installation", "notes.txt", {},
       {":: Found an interrupted rollback (at: Rolling back installation), setup cannot roll it back: "
        "/opt/Tellurix/ServerV6/notes.txt was changed after that run stopped",
        kept},
       {}, true},
      {"a root that cannot be read", RunKind::NewInstallation, "Copying files to destination folders", std::nullopt,
       {{"look for changes", Error("open /opt/Tellurix/ServerV6/data: permission denied")}},
       {":: Found an interrupted new-installation (at: Copying files to destination folders), setup cannot roll it "
        "back: could not look at what /opt/Tellurix/ServerV6 holds: open /opt/Tellurix/ServerV6/data: permission "
        "denied",
        kept},
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    // With both programs present, a run that was finished forward goes on as a maintenance.
    sys.files = {kWebRest, kWorker};
    // The database service already runs, and the rows that finish the installation expect no
    // "start database" among their calls.
    sys.active = {"qv6-marlodb"};
    sys.changedLater = c.changed;
    sys.failures = c.failures;
    Journal journal{.version = "6.2.60"};
    // The empty snapshot stands for a root that did not exist, which the removal call shows as
    // "(absent)".
    journal.run = JournalRun{.kind = c.kind, .step = c.step, .startedAt = "2026-12-16T13:50:00Z",
                             .rootBefore = RootSnapshot{}};
    sys.journal = journal;
    // Has to be there before the run to catch what it logs.
    LogCapture log;
    const FlowOutcome out = installOn(sys, {});
    const auto first = std::find(out.console.begin(), out.console.end(), c.lines.front());
    ASSERT_NE(first, out.console.end()) << ::testing::PrintToString(out.console);
    // Guards the range built next: without enough lines after the first one it would reach past
    // the end of the console.
    ASSERT_GE(out.console.end() - first, static_cast<long>(c.lines.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(c.lines.size())), c.lines);
    // "journal ended: success" belongs to the recovery and must not end the search, so the kind is
    // part of the prefix. Both kinds are accepted because the run may go on as either. A refused
    // run has neither, and the range below then reaches to the last call.
    const auto start = std::find_if(sys.calls.begin(), sys.calls.end(), [](const std::string& call) {
      return call.starts_with("journal update") || call.starts_with("journal new-installation");
    });
    // The recovery begins only after the payload was opened, so its calls are those between this
    // one and the start of the run that follows.
    const auto opened = std::find(sys.calls.begin(), sys.calls.end(), "open payload");
    ASSERT_NE(opened, sys.calls.end());
    // Compared as a whole, so an extra call fails the row as well as a missing one. For a refused
    // row the list is empty: the payload was opened and nothing recorded after it.
    EXPECT_EQ(std::vector<std::string>(opened + 1, start), c.calls);
    if (c.refused) {
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.console.back(), kept);
      // The next install then meets the same state and refuses again, until the operator has
      // decided.
      EXPECT_EQ(sys.journal, journal) << "the journal is left as it was";
      // The log has the console line without its leading ":: ", three characters, and adds that
      // nothing was removed.
      EXPECT_TRUE(log.has(logger::Level::Error, c.lines.front().substr(3) + "; nothing was removed"));
    }
    // Picks the rows that were finished forward. The check for an empty list comes first because
    // back() must not be called on one.
    if (!c.calls.empty() && c.calls.back() == "journal ended: success") {
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(sequenceOf(sys), "update");
      ASSERT_TRUE(sys.record);
      EXPECT_EQ(sys.record->setupMode, std::nullopt) << "the finishing run never saw the hand-over";
      EXPECT_TRUE(log.has(logger::Level::Info,
                          "Interrupted new installation finished: installation record written, run journal closed"));
      ASSERT_TRUE(sys.journal && sys.journal->lastRun);
      // The recovery had closed the journal for the new installation; the update then wrote its
      // own end over it, so the last run is no longer the one that was recovered.
      EXPECT_EQ(sys.journal->lastRun->kind, RunKind::Update) << "the maintenance that followed";
    }
  }
}

// The journal at the start of `uninstall`: a damaged one is a warning and
// the removal goes on; after an interrupted run a fixed unit whose file is
// gone and that does not run counts as removed.
TEST(UninstallDriverTest, RecoversFromTheJournalAndRemovesAsAlways) {
  struct Case {
    const char* name;
    std::optional<Journal> journal;
    Error readError;
    std::string line;
    std::vector<std::string> removals;
  };
  Journal removal{.version = "6.2.60"};
  // The journal names the database step, so the Web/REST service had its turn before the
  // interruption.
  removal.run = JournalRun{.kind = RunKind::Removal, .step = "Stopping and removing MarloDB service"};
  const std::vector<Case> cases = {
      {"no journal", std::nullopt, {}, "", {"remove qv6-webrest", "remove qv6-marlodb"}},
      {"a damaged journal", std::nullopt, Error("open /var/lib/qv6-setup/journal.json: not a regular file"),
       "** Warning, could not read the run journal: open /var/lib/qv6-setup/journal.json: not a regular file",
       {"remove qv6-webrest", "remove qv6-marlodb"}},
      {"an interrupted removal", removal, {},
       ":: Found an interrupted removal (at: Stopping and removing MarloDB service), the removal finishes it",
       {"remove qv6-marlodb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.journal = c.journal;
    sys.journalReadError = c.readError;
    // The same host serves all rows, so the journal alone makes the difference: without an
    // interrupted run the Web/REST service is removed although its unit file is missing, and after
    // one it is skipped.
    sys.files = {"/etc/systemd/system/qv6-marlodb.service"};  // the Web/REST unit file is gone
    const auto [status, lines] = runFlow(sys, {.silentUninstall = true}, [](qv6::Run& run) { return uninstall(run); });
    EXPECT_EQ(status, 0);
    if (!c.line.empty()) {
      EXPECT_TRUE(has(lines, c.line)) << ::testing::PrintToString(lines);
    }
    std::vector<std::string> removals;
    // The prefix keeps the unit removals and leaves out "remove root", "remove record" and "remove
    // state folder".
    for (const auto& call : sys.callsStartingWith("remove qv6-")) removals.push_back(call);
    EXPECT_EQ(removals, c.removals);
    EXPECT_EQ(lines.back(), "Uninstallation completed successfully.");
    // Nothing may be called after this, also when the journal was damaged.
    EXPECT_EQ(sys.calls.back(), "remove state folder");
  }
}

}  // namespace
}  // namespace qv6

namespace qv6 {
namespace {

// A removal runs only from the setup program as it was installed, or from
// one whose signature verifies with the key the host trusts.
TEST(UninstallDriverTest, OnlyTheInstalledOrAVerifiedProgramRemoves) {
  // 64 characters, the length of a SHA-256 digest in hexadecimal.
  const std::string installed(64, 'a');
  const std::string other(64, 'b');
  struct Case {
    const char* name;
    std::string digest;        // the running program's
    bool signatureVerifies;
    bool pinnedKeyIsOwn;
    bool removes;
  };
  // The matching digest is enough by itself: the first row removes although its signature fails
  // and the pinned key is another one. A program with a different digest needs both the signature
  // and the key, and the last two rows each take one of them away.
  const Case cases[] = {
      {"the installed copy", installed, false, false, true},
      {"a verified program of the pinned key", other, true, true, true},
      {"a changed copy without a signature", other, false, true, false},
      {"a verified program of another key", other, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.setupDigest = c.digest;
    if (!c.signatureVerifies) sys.failures["check signatures"] = Error("invalid signature");
    // The pinned key is compared by fingerprint. The row either stores that of the key the fake
    // program carries or a text of the same length that does not match it.
    sys.record = InstallRecord{.version = "6.2.60", .setupProgramSha256 = installed,
                               .signingKey = c.pinnedKeyIsOwn ? keyFingerprint(sys.trust.key) : std::string(64, 'f')};
    const auto [status, lines] =
        runFlow(sys, {.silentUninstall = true}, [](qv6::Run& run) { return uninstall(run); });
    EXPECT_EQ(status, c.removes ? 0 : 1);
    // A refusal must come before the first removal, so that a rejected program leaves the
    // installation whole.
    EXPECT_EQ(!sys.callsStartingWith("remove ").empty(), c.removes) << ::testing::PrintToString(sys.calls);
    if (!c.removes) {
      EXPECT_TRUE(sys.record.has_value());
      // The refusal is the first thing printed and names both digests, the running program's and
      // the recorded one, so the operator can see which copy was started. Only this part of the
      // line is fixed here.
      EXPECT_NE(lines.front().find("This setup program is not the one installed (SHA-256 " + other +
                                   ", the record says " + installed + ")"),
                std::string::npos)
          << lines.front();
    }
  }
}

}  // namespace
}  // namespace qv6
