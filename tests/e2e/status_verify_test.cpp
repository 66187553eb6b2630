// What is installed and whether it is intact: --version, status, verify and
// the installation's record, end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Installs the product into a sandboxed host, disturbs it and checks what the setup program then
// reports as JSON, as text and through its exit status. Across these tests status and verify
// answer 0 for an installation in order, 1 for one that is not, 3 when nothing is installed and 4
// when the answer cannot be known. The fixture's Host runs the program, parsed() reads its JSON,
// and hostListing() taken before and after a run shows whether the run touched anything.
// Disturbances go straight into the sandbox's files, and later steps of a test build on the state
// earlier ones left.
constexpr unsigned kNobody = 65534;
constexpr const char* kHandOver =
    "Quorvane is ready to be set up.\nSecurity code: 1234-ABCD\n    https://host:6443/init/setup?ssc=1234-ABCD\n\n";
constexpr const char* kRoot = "/opt/Tellurix/ServerV6";

// Exceptions are off, so text that is not JSON gives a discarded value and a recorded failure that
// shows both output streams, where a thrown parse error would hide them.
Json parsed(const RunResult& r) {
  Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Everything a run could change, as one comparable listing: every entry below
// the sandbox's folders with its kind, mode, owner, size, modification time
// and (regular files) content. Nothing is followed or opened but regular
// files.
std::map<std::string, std::string> hostListing(const Host& host,
                                               std::vector<std::string> tops = {"/opt", "/etc/systemd/system", "/usr/bin",
                                                                                "/var/lib", "/tmp", "/run"}) {
  std::map<std::string, std::string> listing;
  for (const std::string& top : tops) {
    // The paths in `tops` are those the program sees; host() turns them into the path under which
    // this process reaches the same folder.
    const std::string base = host.host(top);
    if (!fs::exists(base)) continue;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      // A failed ASSERT returns from the function. The macro ends in a return expression, so the
      // trailing `, listing` makes the comma operator supply the value this non-void function must
      // return.
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0), listing;
      // The whole st_mode goes in, file type bits included: a regular file with mode 0644 reads
      // 100644, so a file replaced by a folder or a FIFO shows even where the permissions agree.
      // The access time is left out, since reading the files for the listing may itself change it.
      std::string facts = fmt::format("{:o} {}:{} {} {}.{}", st.st_mode, st.st_uid, st.st_gid, st.st_size,
                                      st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) facts.append(" ").append(readText(it->path()));
      if (S_ISLNK(st.st_mode)) facts.append(" -> ").append(fs::read_symlink(it->path()).string());
      // The map sorts by path, so two listings compare equal whatever order the folders were
      // walked in.
      listing[it->path().string()] = facts;
    }
  }
  return listing;
}

class StatusVerifyTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running at all, so no test starts a sandbox run
  // without root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
  void installInBrowserMode() const {
    host.standinFault("qv6-webrest.genssc.stdout", kHandOver);
    host.standinFault("qv6-webrest.genssc.exit", "0");
    RunResult r = host.setup({"install"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  Host host;
};

TEST_F(StatusVerifyTest, VersionAnswersAnyUserWithoutALog) {
  for (const char* form : {"--version", "version"}) {
    RunResult r = host.sandbox().run({host.sandbox().exe(), form}, {.uid = kNobody, .gid = kNobody});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out, "qv6-setup 6.2.60 (linux-amd64)\n") << form;
    EXPECT_EQ(r.err, "") << form;
  }
  // The empty /tmp is the proof that neither form of the command opened an installer log.
  EXPECT_TRUE(fs::is_empty(host.host("/tmp")));
}

// The refusal comes as plain text on standard output even though --json was asked for, so a caller
// has to look at the exit status 4 before parsing.
TEST_F(StatusVerifyTest, OrdinaryUsersGetStatusUnknown) {
  for (const char* command : {"status", "verify", "history"}) {
    RunResult r = host.sandbox().run({host.sandbox().exe(), command, "--json"}, {.uid = kNobody, .gid = kNobody});
    EXPECT_EQ(r.status, 4) << command;
    EXPECT_EQ(r.out, fmt::format("The `{}` command must be run as root or via `sudo`\n", command));
  }
  EXPECT_TRUE(fs::is_empty(host.host("/tmp")));
}

// With nothing installed, status still prints a complete JSON document, with a null version and an
// empty list of services, and exits with 3. Asking must leave no trace either: no log in /tmp and
// no state folder.
TEST_F(StatusVerifyTest, ACleanHostIsNotInstalled) {
  RunResult status = host.setup({"status", "--json"});
  EXPECT_EQ(status.status, 3) << status.out << status.err;
  const Json doc = parsed(status);
  EXPECT_EQ(doc["installed"], false);
  EXPECT_TRUE(doc["version"].is_null());
  EXPECT_EQ(doc["run"]["state"], "idle");
  EXPECT_EQ(doc["services"], Json::array());
  RunResult verify = host.setup({"verify"});
  EXPECT_EQ(verify.status, 3) << verify.out;
  EXPECT_TRUE(fs::is_empty(host.host("/tmp")));
  EXPECT_FALSE(fs::exists(host.host("/var/lib/qv6-setup")));
}

TEST_F(StatusVerifyTest, StatusFollowsTheInstallationItsServicesAndAnInterruptedRun) {
  installInBrowserMode();
  // The record, private to root.
  struct stat st {};
  ASSERT_EQ(::stat(host.host("/var/lib/qv6-setup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const Json record = Json::parse(readText(host.host("/var/lib/qv6-setup/installation.json")), nullptr, false);
  ASSERT_TRUE(record.is_object());
  // nlohmann::json keeps the keys of an object sorted, so begin() is the key that comes first by
  // name and not the first in the file. A new key that sorts before "format" would fail this line.
  EXPECT_EQ(record.begin().key(), "format");
  EXPECT_EQ(record["version"], "6.2.60");
  EXPECT_EQ(record["setup"]["mode"], "browser");
  ASSERT_TRUE(record["manifest"]["files"].is_array());
  // Without this flag the loop would pass just as well if the manifest did not list the program at
  // all.
  bool sawProgram = false;
  for (const Json& file : record["manifest"]["files"]) {
    if (file["path"] == "bin/qv6-wrk") {
      sawProgram = true;
      EXPECT_EQ(file["mode"], "0755");
    }
  }
  EXPECT_TRUE(sawProgram);

  // Compared again after both forms of status have run, so neither may add a line to the log the
  // installation left.
  const std::string logBefore = host.log();
  RunResult r = host.setup({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc = parsed(r);
  EXPECT_EQ(doc["installed"], true);
  EXPECT_EQ(doc["version"], "6.2.60");
  EXPECT_TRUE(std::regex_match(doc["installed_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << doc["installed_at"];
  EXPECT_TRUE(doc["updated_at"].is_null());
  EXPECT_EQ(doc["run"], (Json{{"state", "idle"}, {"kind", nullptr}, {"step", nullptr}}));
  // Arrays compare in order: the database comes first and Web/REST second, which the later look at
  // services[1] relies on.
  EXPECT_EQ(doc["services"], Json::parse(R"([
      {"unit": "qv6-marlodb.service", "active": true, "enabled": true, "stopped": false},
      {"unit": "qv6-webrest.service", "active": true, "enabled": true, "stopped": false}])"));
  EXPECT_EQ(doc["setup"]["mode"], "browser");
  EXPECT_EQ(doc["setup"]["address"], "https://host:6443/init/setup?ssc=1234-ABCD");

  RunResult table = host.setup({"status"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("Version:          6.2.60\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("qv6-webrest.service  active    enabled\n"), std::string::npos) << table.out;
  EXPECT_EQ(host.log(), logBefore);  // no installer log of its own

  // Web/REST stopped behind the program's back.
  fs::remove(host.host("/run/qv6-systemctl-double/active/qv6-webrest.service"));
  r = host.setup({"status", "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  doc = parsed(r);
  EXPECT_EQ(doc["services"][1],
            (Json{{"unit", "qv6-webrest.service"}, {"active", false}, {"enabled", true}, {"stopped", false}}));
  EXPECT_EQ(doc["reason"], "qv6-webrest.service is not active");

  // A run that was killed: its journal still names the run and its step.
  fs::copy_file(host.host("/run/qv6-systemctl-double/enabled/qv6-webrest.service"),
                host.host("/run/qv6-systemctl-double/active/qv6-webrest.service"));
  // Web/REST was marked active again just above, so the exit status 1 below can come from the
  // journal alone.
  writeText(host.host("/var/lib/qv6-setup/journal.json"),
            R"({"format": 1, "version": "6.2.60", "run": {"kind": "update", "step": "Stopping Web/REST service",)"
            R"( "started_at": "2026-12-16T13:58:01Z", "active_workers": []}, "last_run": null})");
  r = host.setup({"status", "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  doc = parsed(r);
  EXPECT_EQ(doc["run"], (Json{{"state", "interrupted"}, {"kind", "update"}, {"step", "Stopping Web/REST service"}}));

  // A journal it cannot read: the status cannot be known.
  writeText(host.host("/var/lib/qv6-setup/journal.json"), R"({"format": 2})");
  r = host.setup({"status", "--json"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.err.find("unknown journal format 2"), std::string::npos) << r.err;
}

TEST_F(StatusVerifyTest, UninstallRemovesTheRecord) {
  installInBrowserMode();
  RunResult r = host.setup({"uninstall", "-s"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The state folder keeps the run history alone.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(host.host("/var/lib/qv6-setup"))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"history.json"});
  // The history file that stays behind does not count as an installation.
  EXPECT_EQ(host.setup({"status"}).status, 3);
}

// One tampering, how to undo it, and what verify must say about it.
struct Tampering {
  const char* name;
  std::function<void(const Host&)> apply;
  std::string path;  // as verify reports it
  std::vector<std::string> problems;
  // True for a configuration file: verify lists its change as a finding but still exits with 0.
  bool config;
  int status;
};

// One row at a time, the installation is restored, tampered with once and verified in both output
// forms. The single finding, the exit status and the counts must match the row, and the host must
// look the same after the two runs as before them.
TEST_F(StatusVerifyTest, VerifyFindsEachTamperingAndChangesNothing) {
  installInBrowserMode();
  RunResult clean = host.setup({"verify", "--json"});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const Json cleanDoc = parsed(clean);
  EXPECT_EQ(cleanDoc["installed"], true);
  EXPECT_EQ(cleanDoc["findings"], Json::array());
  EXPECT_GT(cleanDoc["checked"].get<int>(), 10);

  const std::string root = host.host(kRoot);
  const std::vector<Tampering> table = {
      {"a changed byte in a web root file",
       [&](const Host&) {
         // Opening for both reading and writing does not truncate, so the rest of the file stays.
         std::fstream f(root + "/data/roots/admin/index.html", std::ios::in | std::ios::out | std::ios::binary);
         const char c = static_cast<char>(f.get());
         // get() moved the shared file position to the second byte; going back makes put()
         // overwrite the first.
         f.seekp(0);
         // Flipping the lowest bit changes the byte and keeps the length: '<' (0x3C) would become
         // '=' (0x3D). That is why the row expects "content" without "size", unlike the row that
         // appends to marlod.toml.
         f.put(static_cast<char>(c ^ 1));
       },
       std::string(kRoot) + "/data/roots/admin/index.html", {"content"}, false, 1},
      {"a program made 0700", [&](const Host&) { fs::permissions(root + "/bin/qv6-wrk", fs::perms(0700)); },
       std::string(kRoot) + "/bin/qv6-wrk", {"mode"}, false, 1},
      {"a deleted template", [&](const Host&) { fs::remove(root + "/data/templates/notification.txt"); },
       std::string(kRoot) + "/data/templates/notification.txt", {"missing"}, false, 1},
      {"an extra file in a root", [&](const Host&) { writeText(root + "/data/roots/setup/extra.js", "x"); },
       std::string(kRoot) + "/data/roots/setup/extra.js", {"extra"}, false, 1},
      {"a link to a FIFO in place of the licence file",
       [&](const Host& h) {
         // Opening a FIFO for reading blocks until a writer comes, so a verify that followed the
         // link would hang here. The link's target is the path as seen inside the sandbox.
         ASSERT_EQ(::mkfifo(h.host("/tmp/planted.fifo").c_str(), 0600), 0);
         fs::remove(root + "/bin/qvseula.pdf");
         fs::create_symlink("/tmp/planted.fifo", root + "/bin/qvseula.pdf");
       },
       std::string(kRoot) + "/bin/qvseula.pdf", {"kind"}, false, 1},
      {"an edited marlod.toml",
       [&](const Host&) { std::ofstream(root + "/data/marlod.toml", std::ios::app) << "# tuned\n"; },
       std::string(kRoot) + "/data/marlod.toml", {"size", "content"}, true, 0},
      {"an edited Web/REST unit",
       [&](const Host& h) {
         std::ofstream(h.host("/etc/systemd/system/qv6-webrest.service"), std::ios::app) << "Nice=5\n";
       },
       "/etc/systemd/system/qv6-webrest.service", {"content"}, false, 1},
      {"a replaced /usr/bin/qv6-setup",
       [&](const Host& h) { writeText(h.host("/usr/bin/qv6-setup"), "#!/bin/sh\nexit 0\n"); }, "/usr/bin/qv6-setup",
       {"content"}, false, 1},
  };
  // Each tampering is undone by copying the installation back as the first
  // verify left it.
  const std::string saved = host.sandbox().root() + "/saved";
  // The target is removed first because a copy over it would keep entries the source lacks, such
  // as the planted extra.js, and would fail on files that already exist. Links are copied as
  // links, not as what they point to.
  auto copyTree = [](const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  const std::vector<std::string> kept = {kRoot, "/etc/systemd/system", "/usr/bin"};
  for (const std::string& inside : kept) copyTree(host.host(inside), saved + inside);

  for (const Tampering& row : table) {
    SCOPED_TRACE(row.name);
    for (const std::string& inside : kept) {
      copyTree(saved + inside, host.host(inside));
    }
    // /tmp is not among the restored folders, so the FIFO is taken away by hand. Removing a path
    // that does not exist is no error, which covers the other rows.
    fs::remove(host.host("/tmp/planted.fifo"));
    row.apply(host);
    // Taken after the tampering, because restoring gives the files new modification times. The
    // listing includes /tmp, so a verify that wrote to the installer log would fail the comparison
    // at the end.
    const auto before = hostListing(host);
    RunResult r = host.setup({"verify", "--json"});
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    const Json doc = parsed(r);
    // The outer braces make an array and the inner ones its single object, so a second finding
    // would fail the comparison too.
    const Json expected = {{{"path", row.path}, {"problems", row.problems}, {"config", row.config}}};
    EXPECT_EQ(doc["findings"], expected) << doc.dump(2);
    RunResult text = host.setup({"verify"});
    EXPECT_EQ(text.status, row.status);
    EXPECT_NE(text.out.find(" " + row.path + "\n"), std::string::npos) << text.out;
    // Files and findings apart: a recorded file that differs is one of the
    // files checked; an extra entry or a file outside the root is another
    // finding; the configuration neither.
    const bool recordedFile = row.path.starts_with(std::string(kRoot) + "/") && row.problems[0] != "extra";
    // The configuration case has to come first: marlod.toml lies under the root and would
    // otherwise count as a recorded file that differs. By contrast extra.js and the edited unit
    // end up as "1 other finding", with "differ" at 0.
    const std::string summary = row.config       ? "files checked, 0 differ, 1 configuration file changed\n"
                                : recordedFile ? "files checked, 1 differ\n"
                                               : "files checked, 0 differ, 1 other finding\n";
    EXPECT_NE(text.out.find(summary), std::string::npos) << text.out;
    EXPECT_EQ(doc["differ"], recordedFile && !row.config ? 1 : 0);
    EXPECT_EQ(hostListing(host), before);
  }
}

TEST_F(StatusVerifyTest, AnOlderPayloadDoesNotReplaceANewerInstallationUnlessAllowed) {
  if (std::string(QV6_SIGNING_KEY_FILE).empty()) GTEST_SKIP() << "an unsigned build cannot sign a second program";
  // The versions are chosen so that comparing them as text gives the wrong answer: "6.10.1" sorts
  // before "6.2.60", while by number 10 is greater than 2.
  const std::string newer = packRelease(host, "v6.10.1", {.version = "6.10.1"});
  RunOptions plain{.env = {{"NO_COLOR", "1"}}};
  RunResult first = host.sandbox().run({newer, "install"}, plain);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(parsed(host.setup({"status", "--json"}))["version"], "6.10.1");

  // 6.2.60 is older than 6.10.1 (numerically per part): refused before
  // anything changes.
  const std::vector<std::string> product = {"/opt", "/etc/systemd/system", "/usr/bin", "/var/lib"};
  const auto before = hostListing(host, product);
  const std::size_t callsBefore = host.systemctlCalls().size();
  RunResult refused = host.setup({"install"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  const std::string refusal =
      "Quorvane 6.10.1 is installed, this setup program carries the older version 6.2.60; run it with "
      "--allow-downgrade to install the older version";
  EXPECT_NE(refused.out.find(":: " + refusal + "\n"), std::string::npos) << refused.out;
  // The refusal has to come before the step that decides between a new installation and a
  // maintenance.
  EXPECT_EQ(refused.out.find("Determining whether"), std::string::npos) << refused.out;
  const auto errors = logMessages(host.log(), "error");
  EXPECT_NE(std::find(errors.begin(), errors.end(), refusal), errors.end());
  EXPECT_EQ(hostListing(host, product), before);
  EXPECT_EQ(host.systemctlCalls().size(), callsBefore);

  // Allowed: a maintenance that records the older version.
  RunResult allowed = host.setup({"install", "--allow-downgrade"});
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_NE(allowed.out.find(":: Setup has determined that this is a maintenance (update/upgrade)"), std::string::npos)
      << allowed.out;
  const Json status = parsed(host.setup({"status", "--json"}));
  EXPECT_EQ(status["version"], "6.2.60");
  // A first installation leaves updated_at null, so a value here shows that the run was recorded
  // as an update.
  EXPECT_FALSE(status["updated_at"].is_null());

  // The same version again, or a newer one over an older: as before.
  EXPECT_EQ(host.setup({"install"}).status, 0);
  // Leaves 6.10.1 installed, which is the state the damaged record below stands for.
  RunResult upgrade = host.sandbox().run({newer, "install"}, plain);
  EXPECT_EQ(upgrade.status, 0) << upgrade.out;

  // A record it cannot read: the installed version is unknown, and so is
  // what the record vouched for; install refuses it like a damaged journal,
  // --allow-downgrade or not, and status and verify cannot tell either.
  writeText(host.host("/var/lib/qv6-setup/installation.json"), R"({"format": 7})");
  RunResult unknown = host.setup({"install"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find(":: Could not read the installation record, setup cannot continue: "
                             "/var/lib/qv6-setup/installation.json: installation record: unknown format\n"),
            std::string::npos)
      << unknown.out;
  EXPECT_EQ(host.setup({"status"}).status, 4);
  EXPECT_EQ(host.setup({"verify"}).status, 4);
  EXPECT_EQ(host.setup({"install", "--allow-downgrade"}).status, 1);
  // Removing the file after checking the host is the way out.
  fs::remove(host.host("/var/lib/qv6-setup/installation.json"));
  // The host still holds 6.10.1, but without a record there is no version to compare with, so the
  // older program installs without --allow-downgrade.
  EXPECT_EQ(host.setup({"install"}).status, 0);
  EXPECT_EQ(parsed(host.setup({"status", "--json"}))["version"], "6.2.60");
}

}  // namespace
}  // namespace qv6::e2e
