// The new-installation sequence against a recording host: the order of its
// steps and their journal records, what each fatal failure shows and undoes,
// and the steps after the Web/REST start, whose failure undoes nothing.
#include "flows/new_install.h"

#include <gtest/gtest.h>

#include <map>

#include "flows/fake_system.h"
#include "flows/flow_run.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"

namespace qv6 {
namespace {

using testing::FakeSystem;
using testing::FlowOutcome;
using testing::LogCapture;
using testing::runFlow;

// The text ends in a newline, so split into console lines it gives three entries: the sentence,
// the indented address and an empty string. That is why the browser case below expects "" as its
// last console line.
const std::string kHandOver = "Quorvane is ready to be set up.\n  https://host:6443/init/setup?ssc=1234\n";

// A new installation on `sys` with `settings`; the root held nothing before.
FlowOutcome installOn(FakeSystem& sys, const RunSettings& settings = {}) {
  // Canned outputs are keyed by program and subcommand, without the brackets that the recorded
  // call "run qv6-webrest [genssc]" carries. It is set for the backup case too, where it has no
  // effect because that sequence runs initfrombak instead of genssc.
  sys.output["qv6-webrest genssc"] = kHandOver;
  // The lambda captures the payload by reference, so it is declared here to stay alive until
  // runFlow has returned.
  const testing::FakePayloadTree payload;
  return runFlow(sys, settings, [&](Run& run) { return install(run, payload, RootSnapshot{}); });
}

// These values must match the arguments of the expected initfrombak call below. The exception is
// the password: "pw" has to appear there as eight asterisks, so the recorded call shows neither
// the password nor its length.
const RunSettings kFromBackup{.bakFile = "/root/q.bak", .nodeName = "node1", .saName = "admin", .saPass = "pw",
                              .saEmail = "a@example.com"};

// Each step is recorded in the journal before it acts, in the order of the
// sequence; the initialisation follows the backup values.
TEST(NewInstallTest, StepsRunInOrderEachRecordedFirst) {
  struct Case {
    const char* name;
    RunSettings settings;
    std::vector<std::string> initialisation;  // its journal record and its call
    // Compared with the tail of the console, so the length of this list decides how many lines are
    // checked.
    std::vector<std::string> lastLines;
  };
  const std::vector<Case> cases = {
      {"browser", {},
       {"journal new-installation: Generating setup security code", "run qv6-webrest [genssc]"},
       {":: Generating setup security code... DONE", ":: Installing Quorvane's Web/REST service... DONE",
        ":: Starting Quorvane's Web/REST service... DONE", ":: Configuring uninstaller... DONE",
        ":: Performing post-install tasks... DONE", "Success! The setup process will now continue in your browser:",
        "Quorvane is ready to be set up.", "  https://host:6443/init/setup?ssc=1234", ""}},
      {"backup", kFromBackup,
       {"journal new-installation: Initializing Quorvane from user-provided backup file",
        "run qv6-webrest [initfrombak --bakfile /root/q.bak --nodename node1 --saname admin --sapass ******** "
        "--saemail a@example.com]"},
       {":: Initializing Quorvane from user-provided backup file... DONE",
        ":: Installing Quorvane's Web/REST service... DONE", ":: Starting Quorvane's Web/REST service... DONE",
        ":: Configuring uninstaller... DONE", ":: Performing post-install tasks... DONE",
        "Success! You can now log into the SuperAdmin UI via your browser:", "https://127.0.0.1:6443/superadmin"}},
  };
  // A fresh host and log for each case keep the calls and log lines of one run out of the
  // comparison for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    LogCapture log;
    const FlowOutcome out = installOn(sys, c.settings);
    EXPECT_EQ(out.status, 0);
    // The list holds the whole run, so an additional, missing or moved call fails the test. One
    // journal record covers both folders, the client certificate is made before the database
    // starts, and the database password is masked like the one in the backup case.
    std::vector<std::string> expected = {
        "journal new-installation: Creating folders",
        "mkdir /opt/Tellurix/ServerV6/data",
        "mkdir /opt/Tellurix/ServerV6/bin",
        "journal new-installation: Copying files to destination folders",
        "copy payload",
        "journal new-installation: Installing MarloDB service",
        "run marlod [svc install -s qv6-marlodb -c /opt/Tellurix/ServerV6/data/marlod.toml -a tellurix -p ******** "
        "-i]",
        "journal new-installation: Creating TLS certificate and key to access MarloDB",
        "run marlod [makeclientcert -c /opt/Tellurix/ServerV6/data/db -o /opt/Tellurix/ServerV6/data -u qv6]",
        "journal new-installation: Starting MarloDB service",
        "start database"};
    // The initialisation sits between the start of the database and the installation of the
    // Web/REST service, and it is the one part of the call list that differs between the two
    // cases.
    expected.insert(expected.end(), c.initialisation.begin(), c.initialisation.end());
    // The installation record is written and synced before the journal is closed as a success, so
    // a journal that says success implies a record already on disk.
    expected.insert(expected.end(), {"journal new-installation: Installing Web/REST service", "install webrest",
                                     "journal new-installation: Starting Web/REST service", "start webrest",
                                     "journal new-installation: Configuring uninstaller", "configure uninstaller",
                                     "write record", "sync", "journal ended: success"});
    EXPECT_EQ(sys.calls, expected);
    // Stepping back from end() by more entries than the console holds would be undefined, so a
    // console that is too short must stop the test here.
    ASSERT_GE(out.console.size(), c.lastLines.size());
    EXPECT_EQ(std::vector<std::string>(out.console.end() - static_cast<long>(c.lastLines.size()), out.console.end()),
              c.lastLines);
    // Creating the folders prints nothing when it succeeds; the first console line belongs to the
    // copy step, and the folders show up in the log alone.
    EXPECT_EQ(out.console.front(), ":: Copying files to destination folders...");
    EXPECT_TRUE(log.has(logger::Level::Info, "Necessary folders created"));
    EXPECT_TRUE(log.has(logger::Level::Info, "Initialization done"));
  }
}

// Every fatal step: its Error line, its console lines, the rollback of the
// units and of what the run made, and nothing of the later steps; a signal
// that came during a step that succeeded fails it the same way.
TEST(NewInstallTest, AFatalStepIsShownRolledBackAndEndsTheRun) {
  struct Case {
    // Written exactly as the host records the call, arguments included, because the same text
    // selects the call to disturb and later finds it in sys.calls.
    const char* failing;  // the call that fails (or during which SIGTERM comes)
    bool signal;
    std::vector<std::string> lines;  // the console from the failing step to the rollback
    const char* errorLine;
  };
  // The folder steps have no progress line, so their failure shows just the "!!" line. The copy
  // step puts its result on a line of its own, while the later steps append ERROR to their
  // progress line.
  const std::vector<Case> cases = {
      {"mkdir /opt/Tellurix/ServerV6/data", false,
       {"!! Error creating config folder: boom"}, "Error creating config folder: boom"},
      {"mkdir /opt/Tellurix/ServerV6/bin", false,
       {"!! Error creating bin folder: boom"}, "Error creating bin folder: boom"},
      {"copy payload", false,
       {":: Copying files to destination folders...", "ERROR", "!! Error copying files: boom"},
       "Error copying files: boom"},
      {"run marlod [makeclientcert -c /opt/Tellurix/ServerV6/data/db -o /opt/Tellurix/ServerV6/data -u qv6]", false,
       {":: Creating TLS certificate and key to access MarloDB... ERROR",
        "!! Error creating certificate and/or key: boom"},
       "Error creating certificate and/or key: boom"},
      {"start database", false,
       {":: Starting MarloDB service... ERROR", "!! Error starting MarloDB service: boom"},
       "Error starting MarloDB service: boom"},
      {"run qv6-webrest [genssc]", false,
       {":: Generating setup security code... ERROR", "!! Error generating setup security code: boom"},
       "Error generating setup security code: boom"},
      {"start webrest", false,
       {":: Starting Quorvane's Web/REST service... ERROR", "!! Error starting Web/REST service: boom"},
       "Error starting Web/REST service: boom"},
      {"install webrest", true,
       {":: Installing Quorvane's Web/REST service... ERROR",
        "!! Error installing Web/REST service: interrupted by SIGTERM"},
       "Error installing Web/REST service: interrupted by SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeSystem sys;
    // With a signal the call itself gets no error, so the message ends in "interrupted by SIGTERM"
    // where the other cases end in the injected "boom".
    if (c.signal) {
      sys.signalDuring = c.failing;
    } else {
      sys.failures[c.failing] = Error("boom");
    }
    LogCapture log;
    // The default settings take the browser path, which the genssc case depends on: with a backup
    // file that call would not be made.
    const FlowOutcome out = installOn(sys);
    EXPECT_EQ(out.status, 1);

    std::vector<std::string> expected = c.lines;
    // The rollback line has no space before DONE, unlike the step lines with their "... DONE"; the
    // comparison is exact, so the difference matters.
    expected.insert(expected.end(), {":: Rolling back installation...DONE", "Quorvane installation failed"});
    ASSERT_GE(out.console.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(out.console.end() - static_cast<long>(expected.size()), out.console.end()),
              expected);
    EXPECT_TRUE(log.has(logger::Level::Error, c.errorLine));

    const auto failed = std::find(sys.calls.begin(), sys.calls.end(), c.failing);
    // Without this stop, a call that was never made would leave failed at end(), and failed + 1
    // below would be undefined.
    ASSERT_NE(failed, sys.calls.end());
    // The same six entries are expected wherever the run failed. Even when the first mkdir fails,
    // before a unit was installed, both units are removed, the Web/REST service ahead of the
    // database, so removal has to cope with units that don't exist.
    EXPECT_EQ(std::vector<std::string>(failed + 1, sys.calls.end()),
              (std::vector<std::string>{"journal rollback: Rolling back installation", "remove qv6-webrest",
                                        "remove qv6-marlodb", "remove the run's work (absent)", "sync",
                                        "journal ended: failure"}));
    // The journal must still hold the finished run after its end was recorded, and its kind stays
    // the new installation although a rollback was the last thing journalled.
    ASSERT_TRUE(sys.journal && sys.journal->lastRun);
    EXPECT_EQ(sys.journal->lastRun->kind, RunKind::NewInstallation);
  }
}

// --norollback: the failure's lines and nothing removed; the journal records
// the failed run, never a rollback.
TEST(NewInstallTest, NoRollbackKeepsWhatTheFailedRunMade) {
  FakeSystem sys;
  // This is the last step whose failure is normally rolled back, so the run has made the most it
  // can leave behind.
  sys.failures["start webrest"] = Error("timeout waiting for service to start");
  LogCapture log;
  const FlowOutcome out = installOn(sys, RunSettings{.noRollback = true});
  EXPECT_EQ(out.status, 1);
  // The failure line is the last one: neither the rollback line nor "Quorvane installation failed"
  // follows when the rollback is disabled.
  EXPECT_EQ(out.console.back(), "!! Error starting Web/REST service: timeout waiting for service to start");
  EXPECT_TRUE(log.has(logger::Level::Warn, "Rollback disabled, not removing installed files"));
  EXPECT_EQ(sys.callsStartingWith("remove"), std::vector<std::string>{});
  // A separate check is needed because a rollback's journal record starts with "journal", which
  // the "remove" prefix above does not match.
  EXPECT_EQ(sys.callsStartingWith("journal rollback"), std::vector<std::string>{});
}

// After the Web/REST start nothing is undone. The uninstaller's copy only
// warns; a record or a journal end that cannot be written fails the run
// (exit 1, no success line, what to do, and the hand-over still shown),
// each logged once, the installation left in place.
TEST(NewInstallTest, StepsAfterTheStartWarnOrFailWithoutUndoing) {
  struct Case {
    const char* name;
    // The type matches the host's failures, since the whole map is assigned to it in one go.
    std::map<std::string, Error> failures;
    int status;
    std::vector<std::string> lines;   // from the uninstaller's line on
    // Compared with the complete list of Error lines, so a message logged twice fails the case.
    std::vector<std::string> errors;  // the Error log lines
    std::string lastCall;
  };
  // Shared by the two cases that end with status 1; the uninstaller case ends with 0 and does not
  // show it.
  const std::string advice =
      "!! Quorvane is installed and running, but setup could not record it; fix what is named above in "
      "/var/lib/qv6-setup, then run \"qv6-setup install\" to record it";
  // When the record fails, the journal is closed as a failure. When closing the journal fails, the
  // record is already written, so the post-install line still says DONE, and the last call remains
  // the failed attempt to record success, with no second attempt to record a failure. The
  // uninstaller's problem is a WARNING on the console but is logged at Error level.
  const Case cases[] = {
      {"uninstaller copy", {{"configure uninstaller", Error("open /proc/self/exe: no such file or directory")}}, 0,
       {":: Configuring uninstaller... WARNING",
        "!! Could not configure uninstaller: open /proc/self/exe: no such file or directory",
        ":: Performing post-install tasks... DONE", "Success! The setup process will now continue in your browser:"},
       {"Could not configure uninstaller: open /proc/self/exe: no such file or directory"},
       "journal ended: success"},
      {"record", {{"write record", Error("write: no space left on device")}}, 1,
       {":: Configuring uninstaller... DONE", ":: Performing post-install tasks... ERROR",
        "!! Could not write the installation record: write: no space left on device", advice,
        "Quorvane is ready to be set up."},
       {"Could not write the installation record: write: no space left on device",
        "Installation not recorded, setup ends with a failure; the installation stays in place"},
       "journal ended: failure"},
      {"journal end", {{"journal ended: success", Error("open /var/lib/qv6-setup/journal.json: not a regular file")}}, 1,
       {":: Performing post-install tasks... DONE",
        "!! Could not close the run journal: open /var/lib/qv6-setup/journal.json: not a regular file", advice,
        "Quorvane is ready to be set up."},
       {"Could not close the run journal: open /var/lib/qv6-setup/journal.json: not a regular file",
        "Installation not recorded, setup ends with a failure; the installation stays in place"},
       "journal ended: success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.failures = c.failures;
    LogCapture log;
    const FlowOutcome out = installOn(sys);
    EXPECT_EQ(out.status, c.status);
    // The comparison starts at the case's first line and covers as many lines as the case lists,
    // so what follows them, such as the address of the hand-over, is not checked here.
    const auto first = std::find(out.console.begin(), out.console.end(), c.lines.front());
    ASSERT_NE(first, out.console.end());
    ASSERT_GE(out.console.end() - first, static_cast<long>(c.lines.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(c.lines.size())), c.lines);
    EXPECT_EQ(log.at(logger::Level::Error), c.errors);
    EXPECT_EQ(sys.callsStartingWith("remove"), std::vector<std::string>{}) << "nothing is undone";
    EXPECT_EQ(sys.calls.back(), c.lastCall);
    // The uninstaller case is left out because its status is 0 and it does show the success line.
    if (c.status != 0) {
      for (const std::string& line : out.console) EXPECT_FALSE(line.starts_with("Success!")) << line;
    }
  }
}

// A run whose start cannot be recorded changes nothing.
TEST(NewInstallTest, AnUnrecordedStartChangesNothing) {
  FakeSystem sys;
  // This is the first call of the sequence, so failing it stops the run before a folder is made.
  sys.failures["journal new-installation: Creating folders"] = Error("open /var/lib/qv6-setup: read-only file system");
  LogCapture log;
  const FlowOutcome out = installOn(sys);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.console, (std::vector<std::string>{"!! Could not write the run journal, setup cannot continue: open "
                                                   "/var/lib/qv6-setup: read-only file system"}));
  // The failed attempt is itself recorded as a call. Nothing follows it: no mkdir, no rollback and
  // no journal end.
  EXPECT_EQ(sys.calls, std::vector<std::string>{"journal new-installation: Creating folders"});
}

}  // namespace
}  // namespace qv6
