// The plan before a run: the classification of each payload file, and the
// plan's decisions against a recording host, which it never changes.
#include "flows/plan.h"

#include <gtest/gtest.h>

#include "flows/fake_system.h"
#include "flows/file_plan.h"
#include "flows/maintenance.h"

namespace qv6 {
namespace {

using testing::FakeSystem;

const std::string kRoot = "/opt/Tellurix/ServerV6";

PayloadManifest payload() {
  auto file = [](std::string path, std::uint64_t size) {
    return ManifestFile{.path = std::move(path), .size = size, .mode = 0644, .sha256 = std::string(64, 'a')};
  };
  return {.version = "6.2.60",
          .folders = {"roots", "roots/admin", "templates"},
          .files = {file("marlod", 100), file("marlod.toml", 10), file("qvseula.pdf", 20),
                    file("roots/admin/index.html", 30), file("roots/admin/app.js", 40),
                    file("templates/notification.txt", 5)}};
}

TEST(FilePlanTest, EachFileIsClassifiedFromWhatTheComparisonFound) {
  // A payload file without a finding counts as matching, which is why index.html and
  // notification.txt are missing from this list and come out as Unchanged.
  CheckResult found;
  found.findings = {
      {.path = kRoot + "/bin/marlod", .problems = {"size", "content"}},
      {.path = kRoot + "/bin/notes.txt", .problems = {"extra"}},  // bin is not replaced whole: stays
      {.path = kRoot + "/bin/qvseula.pdf", .problems = {"mode"}},
      {.path = kRoot + "/data/marlod.toml", .problems = {"content"}, .config = true},
      {.path = kRoot + "/data/roots/admin/app.js", .problems = {"missing"}},
      {.path = kRoot + "/data/roots/admin/old.js", .problems = {"extra"}},
      {.path = kRoot + "/data/roots/old", .problems = {"extra"}},
      {.path = "/usr/bin/qv6-setup", .problems = {"content"}},
  };
  // The flag changes the outcome of marlod.toml alone: Kept when the configuration stays, Replaced
  // otherwise.
  for (const bool keepConfig : {false, true}) {
    SCOPED_TRACE(keepConfig ? "update with the configuration there" : "new installation or repair");
    const std::vector<FileChange> files = classifyFiles(payload(), found, kRoot, keepConfig);
    // Sorted by path, relative to the root. The findings for bin/notes.txt and for
    // /usr/bin/qv6-setup, which lies outside the root, yield no entry. Wrong mode alone is enough
    // for Replaced, and a removed file counts 0 bytes.
    const std::vector<FileChange> expected = {
        {"bin/marlod", FileAction::Replaced, 100},
        {"bin/qvseula.pdf", FileAction::Replaced, 20},
        {"data/marlod.toml", keepConfig ? FileAction::Kept : FileAction::Replaced, 10},
        {"data/roots/admin/app.js", FileAction::Added, 40},
        {"data/roots/admin/index.html", FileAction::Unchanged, 30},
        {"data/roots/admin/old.js", FileAction::Removed, 0},
        {"data/roots/old", FileAction::Removed, 0},
        {"data/templates/notification.txt", FileAction::Unchanged, 5},
    };
    EXPECT_EQ(files, expected);
    const FileSummary sum = summarise(files);
    // Replaced and added files count: 100 + 20 + 10 + 40 = 170. Keeping marlod.toml takes off its
    // 10 and leaves 160; the 30 and 5 of the unchanged files are in neither sum.
    EXPECT_EQ(sum.bytesWritten, keepConfig ? 160U : 170U);
    EXPECT_TRUE(sum.changes());
  }
  // Nothing found: every file as the payload has it, no change.
  const FileSummary same = summarise(classifyFiles(payload(), {}, kRoot, true));
  // Five unchanged and one kept make up the six files: with keepConfig set, marlod.toml is Kept
  // even when it has no finding, and a kept file is not a change.
  EXPECT_EQ(same.unchanged, 5U);
  EXPECT_EQ(same.kept, 1U);
  EXPECT_FALSE(same.changes());
}

// The calls a plan may make of the host: reading only.
void expectReadOnly(const FakeSystem& sys) {
  for (const std::string& call : sys.calls) {
    EXPECT_TRUE(call == "check signatures" || call == "open payload") << call;
  }
  // Journal writes are held apart from the calls, so the loop above would not notice them.
  EXPECT_TRUE(sys.journalWrites.empty());
}

InstallPlan planOn(FakeSystem& sys, const RunSettings& settings = {}) {
  RunJournal journal(sys);
  Run run{sys, settings, journal};
  return planInstall(run);
}

TEST(PlanInstallTest, RefusesWhatTheRunWouldRefuse) {
  // Compared number by number, 6.10.1 is newer than 6.2.60; as plain text it would sort before it.
  const InstallRecord newer{.version = "6.10.1"};
  Journal interruptedInstall{.version = "6.2.60"};
  interruptedInstall.run = JournalRun{.kind = RunKind::NewInstallation, .step = "Starting MarloDB service"};
  const struct {
    const char* name;
    // Prepares the host for the case. Two of the lambdas capture the locals above by reference,
    // which works because they are called within this test.
    std::function<void(FakeSystem&)> host;
    std::string reason;
  } cases[] = {
      {"signature", [](FakeSystem& s) { s.failures["check signatures"] = Error("bad"); }, "signature"},
      {"payload", [](FakeSystem& s) { s.failures["open payload"] = Error("bad"); }, "payload"},
      {"record", [](FakeSystem& s) { s.recordReadError = Error("damaged"); }, "record"},
      {"downgrade", [&newer](FakeSystem& s) { s.record = newer; }, "downgrade"},
      {"journal", [](FakeSystem& s) { s.journalReadError = Error("damaged"); }, "journal"},
      {"in use",
       [&interruptedInstall](FakeSystem& s) {
         s.journal = interruptedInstall;
         s.changedLater = "data/db/file";
       },
       "in-use"},
      {"traces", [](FakeSystem& s) { s.evidence = {"/etc/systemd/system/qv6-webrest.service"}; },
       "installation-found"},
      {"no room for a maintenance's staged tree",
       [](FakeSystem& s) {
         // A record signed with the host's trusted key, together with the installed files, makes
         // this a maintenance, so the plan gets as far as checking the room.
         s.record = InstallRecord{.version = "6.2.60", .signingKey = keyFingerprint(s.trust.key)};
         s.files = {kRoot + "/bin/qv6-webrest", kRoot + "/bin/qv6-wrk", kRoot + "/data/marlod.toml"};
         s.manifest = payload();
         // The file sizes add up to 205 bytes, so 8192 would hold the contents themselves; the
         // refusal shows that the room asked for is more than the sum of the sizes.
         s.space = FreeSpace{.bytes = 8192, .inodes = 1000};
       },
       "space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    c.host(sys);
    const InstallPlan plan = planOn(sys);
    // The reason is read through the optional below, so a plan without a refusal must stop the
    // case here.
    ASSERT_TRUE(plan.refusal);
    EXPECT_EQ(plan.refusal->reason, c.reason);
    EXPECT_EQ(planExitStatus(plan), 1);
    expectReadOnly(sys);
  }
}

TEST(PlanInstallTest, AMaintenanceStopsAndStartsWhatTheRunWould) {
  FakeSystem sys;
  sys.files = {kRoot + "/bin/qv6-webrest", kRoot + "/bin/qv6-wrk", kRoot + "/data/marlod.toml"};
  // The recorded version equals the payload's 6.2.60, and the plan still chooses Sequence::Update.
  sys.record = InstallRecord{.version = "6.2.60", .signingKey = keyFingerprint(sys.trust.key)};
  sys.workers = {"qv6-wrk-a.service", "qv6-wrk-b.service"};
  // qv6-wrk-a is left out, so it exists but does not run; that is what makes its start a change
  // later.
  sys.active = {"qv6-wrk-b.service", "qv6-webrest.service", "qv6-marlodb.service"};
  // qv6-wrk-a was stopped by an earlier maintenance and has not run since;
  // qv6-wrk-gone has no unit file any more.
  sys.journal = Journal{.version = "6.2.60", .stoppedWorkers = {"qv6-wrk-a.service", "qv6-wrk-gone.service"}};
  sys.manifest = payload();
  const InstallPlan plan = planOn(sys);
  ASSERT_FALSE(plan.refusal);
  EXPECT_EQ(plan.sequence, Sequence::Update);
  // Workers stop first and the database last; the start order below begins with the database and
  // ends with the workers. qv6-wrk-a is in both lists although it isn't running, and qv6-wrk-gone
  // is in neither.
  EXPECT_EQ(plan.stopped, (std::vector<std::string>{"qv6-wrk-a.service", "qv6-wrk-b.service", "qv6-webrest.service",
                                                     "qv6-marlodb.service"}));
  EXPECT_EQ(plan.started, (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service",
                                                     "qv6-wrk-a.service", "qv6-wrk-b.service"}));
  // Every file as the payload has it: the one change is the worker that runs again.
  EXPECT_EQ(plan.otherChanges, std::vector<std::string>{"qv6-wrk-a.service started"});
  // Exit status 2 means there is something to change, 1 a refusal and 0 nothing to do.
  EXPECT_EQ(planExitStatus(plan), 2);
  // The room the run checks before it stops anything: the whole staged tree.
  EXPECT_EQ(plan.spaceNeeded, stagingRoom(payload(), true).bytes);
  ASSERT_TRUE(sys.compared);
  EXPECT_EQ(sys.compared->files.size(), payload().files.size());
  expectReadOnly(sys);

  // With qv6-wrk-a running and no stopped workers noted in the journal, the one remaining change
  // is gone and the same host plans to status 0.
  sys.active.insert("qv6-wrk-a.service");
  sys.journal->stoppedWorkers.clear();
  EXPECT_EQ(planExitStatus(planOn(sys)), 0);
}

}  // namespace
}  // namespace qv6
