// The installation's record as a run writes it, and the downgrade check
// that reads it before a run changes anything.
#include "flows/record_installation.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/version.h"
#include "flows/console_capture.h"
#include "flows/fake_system.h"
#include "host/product_services.h"
#include "support/log_capture.h"

namespace qv6 {
namespace {

using testing::ConsoleCapture;
using testing::FakeSystem;
using testing::LogCapture;

const std::string kDigest(64, 'a');

PayloadManifest demoManifest() {
  return PayloadManifest{.version = "6.3.1",
                         .folders = {"roots", "roots/admin", "templates"},
                         .files = {{"marlod", 10, 0755, kDigest},
                                   {"marlod.toml", 2, 0644, kDigest},
                                   {"qvseula.pdf", 3, 0644, kDigest},
                                   {"roots/admin/index.html", 4, 0644, kDigest}}};
}

// What the record says of a new installation (set up in the browser or from
// a backup) and of a maintenance (which keeps the set-up and the first
// installation's time).
TEST(InstallRecordContentTest, SetUpAndTimesFollowTheRun) {
  const InstallRecord previous{.version = "6.2.60",
                               .installedAt = "2026-01-02T03:04:05Z",
                               .setupMode = "browser",
                               .setupAddress = "https://host:6443/init/setup?ssc=1"};
  struct Case {
    const char* name;
    bool newInstallation;
    RunSettings settings;
    std::string handOver;
    std::optional<InstallRecord> before;
    Error beforeError;
    InstallRecord expected;  // version, times and set-up only
  };
  const std::vector<Case> cases = {
      {"browser, the address on an indented line", true, {},
       "Quorvane is ready to be set up.\n   https://host:6443/init/setup?ssc=1234-ABCD \r\nCode: 1234\n", {}, {},
       {.version = "6.3.1", .installedAt = "2026-12-16T13:58:01Z", .setupMode = "browser",
        .setupAddress = "https://host:6443/init/setup?ssc=1234-ABCD"}},
      {"browser, a hand-over text without an address", true, {}, "Open the setup page\n\n", {}, {},
       {.version = "6.3.1", .installedAt = "2026-12-16T13:58:01Z", .setupMode = "browser",
        .setupAddress = "Open the setup page"}},
      {"backup", true,
       {.bakFile = "/root/q.bak", .nodeName = "node7", .saName = "admin", .saPass = "pw", .saEmail = "a@b.c"}, "",
       {}, {}, {.version = "6.3.1", .installedAt = "2026-12-16T13:58:01Z", .setupMode = "backup", .setupNode = "node7"}},
      {"maintenance", false, {}, "", previous, {},
       {.version = "6.3.1", .installedAt = "2026-01-02T03:04:05Z", .updatedAt = "2026-12-16T13:58:01Z",
        .setupMode = "browser", .setupAddress = "https://host:6443/init/setup?ssc=1"}},
      {"maintenance of an installation without a record", false, {}, "", {}, {},
       {.version = "6.3.1", .installedAt = "2026-12-16T13:58:01Z", .updatedAt = "2026-12-16T13:58:01Z"}},
      {"maintenance, the previous record unreadable", false, {}, "", {}, Error("installation record: truncated"),
       {.version = "6.3.1", .installedAt = "2026-12-16T13:58:01Z", .updatedAt = "2026-12-16T13:58:01Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.manifest = demoManifest();
    sys.record = c.before;
    sys.recordReadError = c.beforeError;
    ASSERT_FALSE(recordInstallation(sys, c.settings, c.newInstallation, c.handOver));
    ASSERT_TRUE(sys.record);
    InstallRecord got = *sys.record;
    EXPECT_EQ(got.version, c.expected.version);
    EXPECT_EQ(got.installedAt, c.expected.installedAt);
    EXPECT_EQ(got.updatedAt, c.expected.updatedAt);
    EXPECT_EQ(got.setupMode, c.expected.setupMode);
    EXPECT_EQ(got.setupAddress, c.expected.setupAddress);
    EXPECT_EQ(got.setupNode, c.expected.setupNode);
  }
}

// The manifest mapped to the installation root: paths below bin/ and data/
// in byte order, each file with the mode the deployment gives it (the
// manifest's; a server program exactly 0755), and the digests of what was
// written outside the root, whatever the host holds when the record is made.
TEST(InstallRecordContentTest, FilesAreTheManifestMappedToTheRoot) {
  FakeSystem sys;
  sys.manifest = demoManifest();
  sys.manifest->files[0].mode = 0700;  // a program packed without its group and other bits
  sys.manifest->files[1].mode = 0600;  // a configuration meant for root alone
  ASSERT_FALSE(recordInstallation(sys, {}, true));
  ASSERT_TRUE(sys.record);
  EXPECT_EQ(sys.record->folders,
            (std::vector<std::string>{"bin", "data", "data/roots", "data/roots/admin", "data/templates"}));
  EXPECT_EQ(sys.record->files, (std::vector<RecordedFile>{{"bin/marlod", 10, 0755, kDigest},
                                                          {"bin/qvseula.pdf", 3, 0644, kDigest},
                                                          {"data/marlod.toml", 2, 0600, kDigest},
                                                          {"data/roots/admin/index.html", 4, 0644, kDigest}}));
  EXPECT_EQ(sys.record->setupProgramSha256, std::string(64, 'a'));
  auto unit = renderWebRestUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(sys.record->webrestUnitSha256, sha256Hex(*unit));
}

// A maintenance that kept the tree it replaced records it as the previous
// version: the version of the record it replaces and that record's files
// below the kept entries (an update's kept marlod.toml is not among them);
// none kept, none recorded; without word of a kept tree the earlier
// record's stays; a host without a record had an unknown version.
TEST(InstallRecordContentTest, AMaintenanceRecordsTheTreeItKept) {
  const std::vector<RecordedFile> oldFiles = {{"bin/marlod", 9, 0755, kDigest},
                                              {"bin/marlodx", 1, 0644, kDigest},
                                              {"data/marlod.toml", 2, 0644, kDigest},
                                              {"data/roots/admin/index.html", 4, 0644, kDigest}};
  const KeptPrevious earlier{.version = "6.2.0", .keptAt = "2026-01-01T00:00:00Z"};
  const InstallRecord old{.version = "6.2.60", .installedAt = "2026-12-01T00:00:00Z", .files = oldFiles,
                          .previous = earlier};
  struct Case {
    const char* name;
    bool hasRecord;
    std::optional<std::vector<std::string>> kept;
    std::optional<KeptPrevious> previous;
  };
  const Case cases[] = {
      {"kept", true, std::vector<std::string>{"bin/marlod", "data/roots"},
       KeptPrevious{.version = "6.2.60",
                    .keptAt = "2026-12-16T13:58:01Z",
                    .files = {oldFiles[0], oldFiles[3]}}},
      {"none kept", true, std::vector<std::string>{}, std::nullopt},
      {"no word of it", true, std::nullopt, earlier},
      {"no earlier record", false, std::vector<std::string>{"bin/marlod"},
       KeptPrevious{.keptAt = "2026-12-16T13:58:01Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.manifest = demoManifest();
    if (c.hasRecord) sys.record = old;
    ASSERT_FALSE(recordInstallation(sys, {}, false, {}, std::nullopt, true, c.kept));
    ASSERT_TRUE(sys.record);
    EXPECT_EQ(sys.record->version, "6.3.1");
    EXPECT_EQ(sys.record->previous, c.previous);
    auto read = parseInstallRecord(installRecordToJson(*sys.record));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *sys.record) << "the kept tree reads back";
  }
}

// A manifest that cannot be read writes nothing.
TEST(InstallRecordContentTest, NoManifestNoRecord) {
  FakeSystem sys;
  sys.manifest.reset();
  EXPECT_TRUE(recordInstallation(sys, {}, true));
  EXPECT_EQ(sys.calls, std::vector<std::string>{});
}

// The downgrade check: the installed version (from the record) against the
// payload's; a version that cannot be known counts as a possible downgrade.
TEST(DowngradeCheckTest, RefusesAnOlderPayloadUnlessAllowed) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // the record's version; none: no record
    Error recordError;
    std::optional<std::string> payload;  // the manifest's version; none: no manifest
    bool allowed;
    std::string refusal;  // the refusal's text, or "": the run goes on
    std::string advice;   // the "!!" line after it
  };
  const std::string recordAdvice =
      "!! Run \"qv6-setup uninstall\" to remove the installation, or remove /var/lib/qv6-setup/installation.json "
      "after checking the host";
  const std::vector<Case> cases = {
      {"no record", std::nullopt, {}, "6.2.60", false, ""},
      {"the same version", "6.2.60", {}, "6.2.60", false, ""},
      {"an older installation", "6.2.9", {}, "6.2.60", false, ""},
      {"a newer installation", "6.10.0", {}, "6.2.60", false,
       "Quorvane 6.10.0 is installed, this setup program carries the older version 6.2.60; run it with "
       "--allow-downgrade to install the older version"},
      {"a newer installation, allowed", "6.10.0", {}, "6.2.60", true, ""},
      // Refused like a damaged journal, whatever --allow-downgrade says.
      {"an unreadable record", std::nullopt, Error("installation record: unknown format 2"), "6.2.60", false,
       "Could not read the installation record, setup cannot continue: installation record: unknown format 2",
       recordAdvice},
      {"an unreadable record, allowed", std::nullopt, Error("installation record: not a JSON object"), "6.2.60",
       true, "Could not read the installation record, setup cannot continue: installation record: not a JSON object",
       recordAdvice},
      {"a version that does not compare", "6.2.x", {}, "6.2.60", false,
       "Could not compare the installed version with this setup program's: " +
           compareVersions("6.2.x", "6.2.60").error().text() + "; run it with --allow-downgrade to install anyway"},
      {"no manifest", "6.10.0", {}, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    if (c.installed) sys.record = InstallRecord{.version = *c.installed};
    sys.recordReadError = c.recordError;
    if (c.payload) {
      sys.manifest = PayloadManifest{.version = *c.payload};
    } else {
      sys.manifest.reset();
    }
    LogCapture log;
    ConsoleCapture console;
    const Error refusal = checkDowngrade(sys, RunSettings{.allowDowngrade = c.allowed});
    const std::vector<std::string> lines = console.lines();
    EXPECT_EQ(refusal.text(), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      // The refusal is shown and logged once, in the same words.
      std::vector<std::string> expected = {":: " + c.refusal};
      if (!c.advice.empty()) expected.push_back(c.advice);
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(log.at(logger::Level::Error), std::vector<std::string>{c.refusal});
    }
  }
}

}  // namespace
}  // namespace qv6
