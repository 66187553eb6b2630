// A new installation end to end: what the operator sees, what the host holds
// afterwards, what the installed programs were asked, and the rollback of
// every fatal step.
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHandOver =
    "Quorvane is ready to be set up.\nSecurity code: 1234-ABCD\nhttps://host:6443/init/setup?ssc=1234-ABCD\n\n";

// This list, kAfterCopy and kWebRest are joined by concat() into a whole expected transcript. They
// are separate because the initialization step between kAfterCopy and kWebRest differs between a
// browser and a backup installation.
const std::vector<std::string> kBeforeCopy = {
    "Quorvane v6.2.60 (linux-amd64) Installer",
    ":: Validating object signatures... DONE",
    ":: Determining whether this is a new installation or an update...",
    ":: Setup has determined that this is a new installation",
    ":: Copying files to destination folders...",
};

// The seven bars of a deployment, as their last drawing shows them.
const std::vector<std::string> kBars = {
    R"(:: Copying directory 'roots': 100% \[=+\] \(\d+/\d+, \d+ it/(s|min|hr)\))",
    R"(:: Copying directory 'templates': 100% \[=+\] \(3/3, \d+ it/(s|min|hr)\))",
    R"(:: Copying file 'qvseula.pdf': 100% \[=+\] (\(\d+(\.\d)? [kMG]?B/s\))?)",
    R"(:: Copying file 'marlod.toml': 100% \[=+\] (\(\d+(\.\d)? [kMG]?B/s\))?)",
    R"(:: Copying file 'marlod': 100% \[=+\] (\(\d+(\.\d)? [kMG]?B/s\))?)",
    R"(:: Copying file 'qv6-webrest': 100% \[=+\] (\(\d+(\.\d)? [kMG]?B/s\))?)",
    R"(:: Copying file 'qv6-wrk': 100% \[=+\] (\(\d+(\.\d)? [kMG]?B/s\))?)",
};

const std::vector<std::string> kAfterCopy = {
    ":: Files copied, ready to configure services",
    ":: Installing MarloDB service... DONE",
    ":: Creating TLS certificate and key to access MarloDB... DONE",
    ":: Starting MarloDB service... DONE",
};

const std::vector<std::string> kWebRest = {
    ":: Installing Quorvane's Web/REST service... DONE",
    ":: Starting Quorvane's Web/REST service... DONE",
    ":: Configuring uninstaller... DONE",
    ":: Performing post-install tasks... DONE",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Checks the transcript: exact lines, with the bars matched as patterns at
// their place after the copy line.
void expectTranscript(const std::string& out, const std::vector<std::string>& expected) {
  // Bars are taken out and matched in order against kBars, since their counts and speeds vary from
  // run to run. What remains must equal `expected` line for line.
  std::vector<std::string> seen = transcript(out);
  std::vector<std::string> withoutBars;
  std::size_t bar = 0;
  for (const std::string& line : seen) {
    if (line.starts_with(":: Copying directory '") || line.starts_with(":: Copying file '")) {
      // Guards the index below: an eighth bar ends the check here instead of reading past the
      // patterns.
      ASSERT_LT(bar, kBars.size()) << line;
      EXPECT_TRUE(std::regex_match(line, std::regex(kBars[bar]))) << line << "\n  !~ " << kBars[bar];
      ++bar;
      continue;
    }
    withoutBars.push_back(line);
  }
  // The loop only notices bars that are wrong or too many; this notices missing ones.
  EXPECT_EQ(bar, kBars.size());
  EXPECT_EQ(withoutBars, expected) << out;
}

// Uses lstat, so a link is not followed. A path that does not exist gives 0, which differs from
// every mode the tests expect, so a missing file fails the same comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip during SetUp keeps the test body from running, so without root the tests are reported
    // as skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
  // The host after a failed run: no product unit file, none enabled, no
  // installation root.
  void expectClean() const {
    EXPECT_FALSE(fs::exists(host.host("/opt/Tellurix/ServerV6")));
    EXPECT_TRUE(fs::exists(host.host("/opt/Tellurix")));
    EXPECT_FALSE(fs::exists(host.host("/etc/systemd/system/qv6-webrest.service")));
    EXPECT_FALSE(fs::exists(host.host("/etc/systemd/system/qv6-marlodb.service")));
    EXPECT_EQ(host.enabledUnits(), std::vector<std::string>{});
  }
  // GoogleTest builds a new fixture object for each test, so no fault file or installed file
  // carries over from one test to the next.
  Host host;
};

TEST_F(InstallTest, BrowserInstallationShowsTheHandOverText) {
  // The fault files are named <program>.<command>.<suffix>: here they fix what genssc prints and
  // the status it exits with.
  host.standinFault("qv6-webrest.genssc.stdout", kHandOver);
  host.standinFault("qv6-webrest.genssc.exit", "0");
  RunResult r = host.setup({"install", "--trace"}, {.env = {{"QV6SETUP_DBPASS", "db-secret-Pa55"}}});
  // An assertion, not an expectation: after a failed run the checks below would only add noise.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectTranscript(r.out, concat({kBeforeCopy, kAfterCopy, {":: Generating setup security code... DONE"}, kWebRest,
                                  {"Success! The setup process will now continue in your browser:"},
                                  lines(kHandOver), {""}}));

  // Layout and modes.
  for (const char* program : {"marlod", "qv6-webrest", "qv6-wrk"}) {
    EXPECT_EQ(modeOf(host.host("/opt/Tellurix/ServerV6/bin/") + program), 0755u) << program;
  }
  EXPECT_EQ(modeOf(host.host("/opt/Tellurix/ServerV6/bin/qvseula.pdf")), 0644u);
  EXPECT_EQ(modeOf(host.host("/opt/Tellurix/ServerV6/data/marlod.toml")), 0644u);
  EXPECT_TRUE(fs::is_regular_file(host.host("/opt/Tellurix/ServerV6/data/roots/admin/index.html")));
  EXPECT_TRUE(fs::is_regular_file(host.host("/opt/Tellurix/ServerV6/data/templates/notification.html")));

  // The Web/REST unit file, and the copy of the setup program.
  const std::string unit = readText(host.host("/etc/systemd/system/qv6-webrest.service"));
  // The line feed belongs to the pattern: it proves that nothing follows "serve" on the command
  // line.
  EXPECT_NE(unit.find("ExecStart=/opt/Tellurix/ServerV6/bin/qv6-webrest serve\n"), std::string::npos) << unit;
  EXPECT_EQ(modeOf(host.host("/etc/systemd/system/qv6-webrest.service")), 0644u);
  // The installed copy has to equal the program that ran byte for byte.
  EXPECT_EQ(readText(host.host("/usr/bin/qv6-setup")), readText(setupExe()));
  EXPECT_EQ(modeOf(host.host("/usr/bin/qv6-setup")), 0755u);
  EXPECT_EQ(host.activeUnits(), (std::vector<std::string>{"qv6-marlodb.service", "qv6-webrest.service"}));

  // The installed programs ran in their own folder with the expected
  // command lines.
  std::vector<std::string> calls = host.standinCalls();
  // The count is asserted before the indexing below. The order is part of the check: database
  // service, client certificate, security code.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find(R"("args":["svc","install","-s","qv6-marlodb","-c","/opt/Tellurix/ServerV6/data/marlod.toml","-a","tellurix","-p","db-secret-Pa55","-i"])"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find(R"("args":["makeclientcert","-c","/opt/Tellurix/ServerV6/data/db","-o","/opt/Tellurix/ServerV6/data","-u","qv6"])"),
            std::string::npos)
      << calls[1];
  EXPECT_NE(calls[2].find(R"("args":["genssc"])"), std::string::npos) << calls[2];
  for (const auto& call : calls) {
    // Each program starts in bin/ whatever the caller's folder was, and with /dev/null as its
    // input, so it cannot wait for or consume the operator's input.
    EXPECT_NE(call.find(R"("cwd":"/opt/Tellurix/ServerV6/bin")"), std::string::npos) << call;
    EXPECT_NE(call.find(R"("stdin_devnull":true)"), std::string::npos) << call;
  }

  // The password is masked in the trace lines and nowhere in the log.
  const std::string log = host.log();
  EXPECT_EQ(log.find("db-secret-Pa55"), std::string::npos);
  // Shows that the command line really was traced. Without it, the search above would also pass if
  // nothing had been logged at all.
  EXPECT_NE(log.find("-p ********"), std::string::npos);
  EXPECT_EQ(r.out.find("db-secret-Pa55"), std::string::npos);
}

TEST_F(InstallTest, BackupInstallationEndsWithTheSuperAdminAddress) {
  // The stand-in checks that the backup file exists.
  const Host& fresh = host;
  // The space in the name checks that the path travels as one argument and is never split.
  std::ofstream(fresh.host("/tmp/q v6.bak")) << "backup";
  // A relative backup file is the operator's: made absolute against the
  // working folder before the program that reads it runs in bin/.
  RunResult r = fresh.setup({"install", "--bakfile", "./q v6.bak", "--nodename", "node1", "--saname", "admin",
                             "--sapass", "sa p@ss'\"", "--saemail", "a@example.com", "--trace"},
                            {.env = {{"QV6SETUP_DBPASS", "x"}}, .cwd = "/tmp"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The same transcript as for the browser path except for the initialization step and the closing
  // lines.
  expectTranscript(r.out, concat({kBeforeCopy, kAfterCopy, {":: Initializing Quorvane from user-provided backup file... DONE"},
                                  kWebRest,
                                  {"Success! You can now log into the SuperAdmin UI via your browser:",
                                   "https://127.0.0.1:6443/superadmin"}}));
  std::vector<std::string> calls = fresh.standinCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The password holds a space and both kinds of quote. It must arrive as a single unchanged
  // argument; the backslash before the double quote is only the JSON escape in the record.
  EXPECT_NE(calls[2].find(R"("args":["initfrombak","--bakfile","/tmp/q v6.bak","--nodename","node1","--saname","admin","--sapass","sa p@ss'\"","--saemail","a@example.com"])"),
            std::string::npos)
      << calls[2];
  const std::string log = fresh.log();
  // Searches for a fragment without quotes, because the whole password would be written
  // differently inside a JSON log line and could be missed.
  EXPECT_EQ(log.find("p@ss"), std::string::npos);
  EXPECT_NE(log.find("--sapass ********"), std::string::npos);
}

TEST_F(InstallTest, AnIncompleteBackupSetTakesTheBrowserPath) {
  // --saemail is the one option of the backup set not given. The run then falls back to the
  // security code and mentions the backup file in neither the console output nor the log; the file
  // need not exist, as nothing reads it.
  RunResult r = host.setup({"install", "--bakfile", "/tmp/x.bak", "--nodename", "n", "--saname", "a", "--sapass", "p"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(":: Generating setup security code... DONE"), std::string::npos);
  EXPECT_EQ(r.out.find("x.bak"), std::string::npos);
  EXPECT_EQ(host.log().find("x.bak"), std::string::npos);
}

TEST_F(InstallTest, TheLogHoldsTheKeyLinesInOrder) {
  RunResult r = host.setup({"install"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> info = logMessages(host.log(), "info");
  // Compared as a whole, so a missing, additional or reordered message fails. Two details are
  // deliberate parts of the match: the trailing space after "starting MarloDB service..." and the
  // security code line that appears twice in a row.
  const std::vector<std::string> expected = {
      "Installer log file: /tmp/qv6-setup.log",
      "Installer log level: INFO",
      "Starting installer",
      "Validating object signatures...",
      "This is a new installation",
      "Creating folder /opt/Tellurix/ServerV6/data",
      "Creating folder /opt/Tellurix/ServerV6/bin",
      "Necessary folders created",
      "Copying files to destination folders...",
      "Files copied, ready to configure services",
      "installing MarloDB service...",
      "Installing marlod service...",
      "Marlod service installed",
      "MarloDB service installed",
      "Creating TLS certificate and key to access MarloDB...",
      "Creating client TLS certificate...",
      "Client TLS certificate created",
      "TLS certificate and key created",
      "starting MarloDB service... ",
      "MarloDB service started",
      "Generating setup security code...",
      "Generating setup security code...",
      "Setup security code generated",
      "Initialization done",
      "Installing Web/REST service...",
      "Web/REST service installed",
      "Starting Web/REST service...",
      "Web/REST service started",
      "Configuring uninstaller...",
      "Uninstaller configured",
      "Performing post-install tasks...",
      "Post-install tasks completed",
  };
  EXPECT_EQ(info, expected);
  // Also fails on malformed lines, because logMessages() returns those for every level.
  EXPECT_EQ(logMessages(host.log(), "error"), std::vector<std::string>{});
}

// A fatal step fails: the step's own lines, the rollback, exit 1, a clean host.
TEST_F(InstallTest, EveryFatalStepRollsBack) {
  // One failure to provoke: `arrange` plants it in a fresh host, `args` follow "install" on the
  // command line, and `tail` holds the lines expected just before the two rollback lines common to
  // all cases.
  struct Case {
    const char* name;
    std::function<void(const Host&)> arrange;
    std::vector<std::string> args;
    std::vector<std::string> tail;  // console lines from the failing step on
  };
  // The cases follow the order of the installation, from creating folders to starting the last
  // service, so each one leaves more behind for the rollback to remove than an early failure does.
  const std::vector<Case> cases = {
      {"data folder",
       [](const Host& h) { std::ofstream(h.host("/opt/Tellurix")) << "a file where a folder belongs"; },
       {},
       {":: Setup has determined that this is a new installation",
        "!! Error creating config folder: *"}},
      {"svc install exits 2",
       [](const Host& h) {
         // The program prints something before it fails. The tail lists the step's line and the
         // error line back to back, so this output must not appear between them on the console.
         h.standinFault("marlod.svc-install.stdout", "daemon says no\n");
         h.standinFault("marlod.svc-install.exit", "2");
       },
       {},
       {":: Installing MarloDB service... ERROR", "!! Error installing MarloDB service: exit status 2"}},
      {"makeclientcert",
       [](const Host& h) { h.standinFault("marlod.makeclientcert.exit", "1"); },
       {},
       {":: Creating TLS certificate and key to access MarloDB... ERROR",
        "!! Error creating certificate and/or key: exit status 1"}},
      {"database never active",
       [](const Host& h) { h.systemctlFault("is-active@qv6-marlodb.service.never"); },
       {},
       {":: Starting MarloDB service... ERROR", "!! Error starting MarloDB service: timeout waiting for service to start"}},
      {"initfrombak",
       [](const Host& h) { h.standinFault("qv6-webrest.initfrombak.exit", "3"); },
       {"--bakfile", "/tmp/b", "--nodename", "n", "--saname", "s", "--sapass", "p", "--saemail", "e"},
       {":: Initializing Quorvane from user-provided backup file... ERROR",
        "!! Error initializing Quorvane from backup: exit status 3"}},
      {"genssc",
       [](const Host& h) { h.standinFault("qv6-webrest.genssc.exit", "1"); },
       {},
       {":: Generating setup security code... ERROR", "!! Error generating setup security code: exit status 1"}},
      {"unit enable",
       [](const Host& h) { h.systemctlFault("enable@qv6-webrest.service.exit", "1"); },
       {},
       {":: Installing Quorvane's Web/REST service... ERROR", "!! Error installing Web/REST service: exit status 1"}},
      {"Web/REST start",
       [](const Host& h) { h.systemctlFault("start@qv6-webrest.service.exit", "1"); },
       {},
       {":: Starting Quorvane's Web/REST service... ERROR", "!! Error starting Web/REST service: exit status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own for each case instead of the fixture's, since faults and leftovers of one
    // case would change the next.
    Host h;
    // Needed by the backup case, whose options name this file; the other cases do not refer to it.
    std::ofstream(h.host("/tmp/b")) << "backup";
    c.arrange(h);
    std::vector<std::string> args{"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = h.setup(args);
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> seen = transcript(r.out);
    std::vector<std::string> expectedTail = c.tail;
    expectedTail.push_back(":: Rolling back installation...DONE");
    expectedTail.push_back("Quorvane installation failed");
    // Keeps the iterator arithmetic below within the transcript when a run printed less than
    // expected.
    ASSERT_GE(seen.size(), expectedTail.size()) << r.out;
    // Takes as many lines from the end as are expected: two from the case plus two added above
    // make four. Earlier output is not compared here.
    std::vector<std::string> tail(seen.end() - static_cast<long>(expectedTail.size()), seen.end());
    for (std::size_t i = 0; i < tail.size(); ++i) {
      // A line ending in "*" gives only its beginning (the system's own text follows).
      const std::string& want = expectedTail[i];
      if (want.ends_with('*')) {
        EXPECT_TRUE(tail[i].starts_with(want.substr(0, want.size() - 1))) << tail[i];
      } else {
        EXPECT_EQ(tail[i], want);
      }
    }
    EXPECT_FALSE(fs::exists(h.host("/opt/Tellurix/ServerV6")));
    EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-webrest.service")));
    EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-marlodb.service")));
    EXPECT_EQ(h.enabledUnits(), std::vector<std::string>{});
    // The setup program is copied only when the uninstaller is configured, which comes after the
    // last failing step listed here, so no case may leave a copy.
    EXPECT_FALSE(fs::exists(h.host("/usr/bin/qv6-setup")));
  }
}

TEST_F(InstallTest, NoRollbackLeavesEverythingInPlace) {
  host.standinFault("qv6-webrest.genssc.exit", "1");
  RunResult r = host.setup({"install", "--norollback"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> seen = transcript(r.out);
  // With the rollback disabled the error is the last line: neither the rollback line nor the
  // closing failure line follows it.
  EXPECT_EQ(seen.back(), "!! Error generating setup security code: exit status 1") << r.out;
  EXPECT_TRUE(fs::exists(host.host("/opt/Tellurix/ServerV6/bin/marlod")));
  EXPECT_TRUE(fs::exists(host.host("/etc/systemd/system/qv6-marlodb.service")));
  // The security code is generated after the database starts and before the Web/REST service is
  // installed, so only the database is active at the point of failure.
  EXPECT_EQ(host.activeUnits(), std::vector<std::string>{"qv6-marlodb.service"});
  EXPECT_NE(host.log().find("Rollback disabled, not removing installed files"), std::string::npos);
}

TEST_F(InstallTest, ProgramsAreExecutableUnderAStrictUmask) {
  // The shell takes the argument after the script as $0, so the program's path needs no quoting
  // inside the script. exec keeps the process and hands on the umask. A plain creation with 0755
  // under umask 077 would end up as 0700, which the checks below would notice.
  RunResult r = host.sandbox().run({"/bin/sh", "-c", "umask 077 && exec \"$0\" install", host.sandbox().exe()},
                                   {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* program : {"marlod", "qv6-webrest", "qv6-wrk"}) {
    EXPECT_EQ(modeOf(host.host("/opt/Tellurix/ServerV6/bin/") + program), 0755u) << program;
  }
  // The other files and the folders keep their own modes too: the umask
  // takes nothing away.
  EXPECT_EQ(modeOf(host.host("/opt/Tellurix/ServerV6/bin/qvseula.pdf")), 0644u);
  EXPECT_EQ(modeOf(host.host("/opt/Tellurix/ServerV6/data/roots")), 0755u);
  EXPECT_EQ(modeOf(host.host("/usr/bin/qv6-setup")), 0755u);
}

// The passwords the setup program controls reach the payload programs
// without passing through its own command line or environment: a root-only
// file or a line of standard input. A file others may read is refused
// before anything changes.
TEST(PasswordSourcesTest, FilesAndStandardInputReachThePayloadProgramsOnly) {
  // Complete apart from the SuperAdmin password, which each case supplies in its own way through
  // `extra`.
  const std::vector<std::string> backup = {"install", "--bakfile", "/tmp/q.bak", "--nodename", "node1",
                                           "--saname", "admin", "--saemail", "a@example.com"};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    unsigned fileMode;  // of the SuperAdmin password file
    unsigned dbMode;    // of the database password file
    RunOptions options;
    int status;
    std::string expected;  // in initfrombak's arguments, or in standard error when refused
  };
  const Case cases[] = {
      {"a root-only file", {"--sapass-file", "/tmp/secret"}, 0600, 0400, {}, 0, R"("--sapass","file p@ss")"},
      {"standard input", {"--sapass", "-"}, 0600, 0600, {.input = "typed p@ss\n"}, 0, R"("--sapass","typed p@ss")"},
      {"a file others can read", {"--sapass-file", "/tmp/secret"}, 0644, 0600, {}, 1,
       "qv6-setup install: --sapass-file: /tmp/secret: readable by group or others (mode 0644), a secret file must "
       "be mode 0600 or 0400"},
      {"a database password file others can read", {"--sapass-file", "/tmp/secret"}, 0600, 0640, {}, 1,
       "qv6-setup install: QV6SETUP_DBPASS_FILE: /tmp/dbsecret: readable by group or others (mode 0640), a secret "
       "file must be mode 0600 or 0400"},
      {"both forms", {"--sapass-file", "/tmp/secret", "--sapass", "x"}, 0600, 0600, {}, 1,
       "qv6-setup install: --sapass and --sapass-file exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    std::ofstream(host.host("/tmp/q.bak")) << "backup";
    // The line feed ends the line and is not part of the password: the expected argument is the
    // text without it. The typed password is checked in the same way.
    std::ofstream(host.host("/tmp/secret")) << "file p@ss\n";
    std::ofstream(host.host("/tmp/dbsecret")) << "db p@ss\n";
    // The modes are set explicitly after writing, so the umask of the test process has no say in
    // them.
    fs::permissions(host.host("/tmp/secret"), static_cast<fs::perms>(c.fileMode));
    fs::permissions(host.host("/tmp/dbsecret"), static_cast<fs::perms>(c.dbMode));
    std::vector<std::string> args = backup;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions options = c.options;
    options.env["QV6SETUP_DBPASS_FILE"] = "/tmp/dbsecret";
    // Taken after the test has written its files and set their modes, so any later difference
    // comes from the run itself.
    const Manifest before = hostManifest(host);
    RunResult r = host.setup(args, options);
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> calls = host.standinCalls();
    if (c.status != 0) {
      // The line feed in the search makes sure that the message ends where the expected text does.
      EXPECT_NE(r.err.find(c.expected + "\n"), std::string::npos) << r.err;
      // A refusal has to come before any payload program is started, not just before the one that
      // needs the password.
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(hostManifest(host), before);  // refused before anything changed
      continue;
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[0].find(R"("-p","db p@ss")"), std::string::npos) << calls[0];  // the database password
    EXPECT_NE(calls[2].find(c.expected), std::string::npos) << calls[2];
    // Every password used in these cases contains this fragment, so one search covers the database
    // password and the SuperAdmin password alike.
    EXPECT_EQ(host.log().find("p@ss"), std::string::npos);
  }
}

// What another local user sees of the processes of a run: every process's
// command line and, where the kernel lets that user read it, its environment.
struct ProcessView {
  std::set<pid_t> holding;        // processes whose command line or environment holds the secret
  std::set<pid_t> environDenied;  // processes whose environment the user may not read
  // Lets a test confirm that a process was visible at all, so that its absence from `holding`
  // means something.
  std::set<pid_t> seen;
};

// Reads /proc as `nobody` from a thread of its own: the raw system calls
// change the credentials of that thread only, so the test process stays root.
ProcessView lookAsNobody(const std::string& secret) {
  ProcessView view;
  std::thread([&] {
    constexpr long kNobody = 65534;
    // The order matters: the user id goes last, because giving up root first would take away the
    // right to change the groups. Setting all three ids, real, effective and saved, leaves no way
    // back, and the empty list drops the supplementary groups.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      ADD_FAILURE() << "cannot become nobody";
      return;
    }
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Only entries made up of digits are processes; /proc also holds names such as "meminfo".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::string cmdline, environ;
      {
        std::ifstream in(entry.path() / "cmdline");
        // The arguments are separated by zero bytes, so the file is read whole into a string,
        // which can hold them. A secret inside one argument is found as a continuous text.
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
      }
      std::ifstream env(entry.path() / "environ");
      if (!env) {
        view.environDenied.insert(pid);
      } else {
        environ.assign(std::istreambuf_iterator<char>(env), {});
        // Permission can also be refused when reading rather than when opening, so a read error
        // counts as denied too.
        if (env.bad()) view.environDenied.insert(pid);
      }
      view.seen.insert(pid);
      if (cmdline.find(secret) != std::string::npos || environ.find(secret) != std::string::npos) {
        view.holding.insert(pid);
      }
    }
  }).join();
  // The thread has been joined by now, so the view it filled by reference is complete and no
  // longer shared.
  return view;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat(std::istreambuf_iterator<char>(in), {});
  // The process name stands in parentheses and may itself contain spaces or a ')', so fields are
  // counted from the last one. From "12 (a) b) S 7" the rest is " S 7", giving state S and parent
  // 7. A process that has ended gives an empty text and the result 0.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  pid_t parent = 0;
  std::istringstream(stat.substr(close + 1)) >> state >> parent;
  return parent;
}

// The pid a stand-in recorded for its call, once the call is there.
pid_t callerPid(const Host& host, const std::string& call) {
  pid_t pid = 0;
  // The result of waitFor is not needed: when the time runs out, pid is still 0, and the caller
  // checks for that.
  waitFor(
      [&] {
        for (const std::string& line : host.standinCalls()) {
          static const std::regex kPid(R"("pid":(\d+))");
          std::smatch m;
          if (line.find(call) != std::string::npos && std::regex_search(line, m, kPid)) pid = std::stoi(m[1]);
        }
        return pid != 0;
      },
      std::chrono::seconds(60));
  return pid;
}

// The payload programs take their passwords as arguments; the setup program
// must add no exposure of its own: while each of those calls is held, another
// user finds the secret in that call's command line and nowhere else, and the
// setup program's environment is closed to that user.
TEST(PasswordSourcesTest, AnotherUserFindsThePasswordsOnlyInThePayloadCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    RunOptions options;
  };
  // Both cases carry the same SuperAdmin password, so the checks below need not know which way it
  // came in.
  const Case cases[] = {
      {"a root-only file", {"--sapass-file", "/tmp/sapass"}, {}},
      {"standard input", {"--sapass", "-"}, {.input = "SuperAdmin-Secret-7\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    std::ofstream(host.host("/tmp/q.bak")) << "backup";
    std::ofstream(host.host("/tmp/sapass")) << "SuperAdmin-Secret-7\n";
    std::ofstream(host.host("/tmp/dbpass")) << "Database-Secret-7\n";
    // Owner only, that is 0600: a file others can read would be refused and the calls under test
    // would never happen.
    fs::permissions(host.host("/tmp/sapass"), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(host.host("/tmp/dbpass"), fs::perms::owner_read | fs::perms::owner_write);
    host.standinFault("marlod.svc-install.pause");
    host.standinFault("qv6-webrest.initfrombak.pause");
    std::vector<std::string> args = {"install", "--bakfile", "/tmp/q.bak", "--nodename", "node1",
                                     "--saname", "admin", "--saemail", "a@example.com"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions options = c.options;
    options.env["QV6SETUP_DBPASS_FILE"] = "/tmp/dbpass";
    // setup() returns only when the program has ended, and the program waits for the held calls,
    // so it has to run beside the test. The lambda refers to locals of this loop pass, which stay
    // alive until the result is fetched below.
    auto run = std::async(std::launch::async, [&] { return host.setup(args, options); });

    struct Held {
      const char* call;
      const char* pause;
      const char* secret;
    };
    // In the order in which the program makes the calls: the second one cannot start before the
    // first has been released.
    for (const Held& held : {Held{R"("command":"svc-install")", "marlod.svc-install.pause", "Database-Secret-7"},
                             Held{R"("command":"initfrombak")", "qv6-webrest.initfrombak.pause",
                                  "SuperAdmin-Secret-7"}}) {
      SCOPED_TRACE(held.call);
      const pid_t call = callerPid(host, held.call);
      ASSERT_NE(call, 0) << "never called";
      // The setup program starts the payload programs itself, so it is the parent of the held
      // call. The parent must be read while the call is still held.
      const pid_t setup = parentOf(call);
      const ProcessView view = lookAsNobody(held.secret);
      EXPECT_TRUE(view.seen.count(setup) == 1 && view.seen.count(call) == 1);
      // An exact comparison: the payload call must hold the secret, and no other process on the
      // machine may, the setup program included.
      EXPECT_EQ(view.holding, std::set<pid_t>{call}) << "setup program: " << setup;
      EXPECT_EQ(view.environDenied.count(setup), 1u);
      // Removing the pause file releases the call and lets the installation go on to the next one.
      fs::remove(host.host(std::string("/run/qv6-standins/") + held.pause));
    }
    // Waits for the end of the run. It must still succeed, which shows that holding the calls did
    // not disturb the installation.
    RunResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace qv6::e2e
