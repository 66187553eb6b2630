// The command line as users and scripts meet it: help, parse errors, the
// root check, the completion scripts.
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/sandbox.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the setup program in a sandbox and compares exit status, standard output and standard error
// with expected text. Every test but the last starts it through asNobody, as a user without root
// rights, so the order of help, parsing and root check shows in the result, and ends by requiring
// an empty /tmp. The completion test uses runPlain instead: it saves the generated bash script
// under the sandbox root, then sources it in a real bash to see what it offers.
constexpr unsigned kNobody = 65534;

// GoogleTest builds a new fixture for each test, so each gets its own sandbox and a log left by
// one test cannot fail another. The member is constructed before SetUp runs, hence also when the
// test is then skipped.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
  // Callers pass only the arguments: the executable's path is put in front here, so an empty list
  // runs the program bare.
  RunResult asNobody(std::vector<std::string> args) {
    args.insert(args.begin(), sandbox.exe());
    return sandbox.run(args, {.uid = kNobody, .gid = kNobody});
  }
  // Any entry in /tmp counts, not just a log, so a test that puts a file of its own there cannot
  // use this check.
  bool logCreated() const { return !fs::is_empty(sandbox.host("/tmp")); }
  Sandbox sandbox;
};

TEST_F(CommandLineTest, RootAloneShowsItsHelp) {
  RunResult r = asNobody({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("This program installs, updates, or removes Quorvane onto/from\nyour system.\n"))
      << r.out;
  EXPECT_NE(r.out.find("Usage: qv6-setup"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("install                     Install or update Quorvane onto your system"), std::string::npos);
  EXPECT_NE(r.out.find("uninstall                   Removes Quorvane from your system"), std::string::npos);
  EXPECT_EQ(asNobody({"help"}).out, r.out);
  EXPECT_EQ(asNobody({"-h"}).out, r.out);
  EXPECT_FALSE(logCreated());
}

TEST_F(CommandLineTest, EveryCommandAnswersHelpBeforeTheRootCheck) {
  RunResult install = asNobody({"install", "--help"});
  EXPECT_EQ(install.status, 0);
  EXPECT_TRUE(install.out.starts_with(
      "This command installs or updates Quorvane onto your system.\n"
      "This command will automatically detect if Quorvane is already\n"
      "installed on your system and will update it if needed. If it is not\n"
      "already installed, it will install it.\n"))
      << install.out;
  EXPECT_NE(install.out.find("Usage: qv6-setup install"), std::string::npos) << install.out;
  // The column padding is part of each match, so a changed flag, type name, description or
  // alignment fails; the order of the lines is not checked.
  for (const char* line : {"-s,--silent                 Silent install (assume Y on all prompts)",
                           "-u,--update                 Update an existing installation",
                           "-r,--repair                 Repair an existing installation",
                           "--bakfile string            Initialize from this existing backup file",
                           "--nodename string           Name of this node (all lowercase, no spaces, no special chars)",
                           "--saname string             Username of the first SuperAdmin account",
                           "--sapass string             Password of the first SuperAdmin account",
                           "--saemail string            Email of the first SuperAdmin account",
                           "--norollback                Does not rollback installation if it fails",
                           "--trace                     Enables trace logging"}) {
    EXPECT_NE(install.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(asNobody({"help", "install"}).out, install.out);
  EXPECT_EQ(asNobody({"install", "-h"}).out, install.out);

  RunResult uninstall = asNobody({"uninstall", "-h"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_TRUE(uninstall.out.starts_with("This command removes Quorvane from your system.\n")) << uninstall.out;
  EXPECT_NE(uninstall.out.find("-s,--silent                 Silent uninstall (assume Y on all prompts)"),
            std::string::npos);
  EXPECT_EQ(uninstall.out.find("--trace"), std::string::npos);
  EXPECT_FALSE(logCreated());
}

TEST_F(CommandLineTest, ParseErrorsComeBeforeAnyActionAndTheRootCheck) {
  const std::vector<std::vector<std::string>> cases = {
      {"install", "--bogus"},  {"uninstall", "--trace"},   {"uninstall", "--bakfile", "x"},
      {"bogus"},               {"install", "--bakfile"},   {"install", "--silent=maybe"},
      {"install", "-x"},       {"--bogus"},
      {"install", "--progress=fancy"}, {"install", "--progress"}, {"install", "--progress", "Plain"},
      {"uninstall", "--progress=plain"},
      // The JSON form is the plan's.
      {"install", "--json"}, {"uninstall", "-s", "--json"},
      // Values that would forge lines in the record, status or the log.
      {"install", "--nodename", "node\nInstalled: no"},  {"install", "--saemail", "a@b\x1b[2J"},
  };
  for (const auto& args : cases) {
    RunResult r = asNobody(args);
    std::string shown = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.status, 1) << shown;
    // The root refusal goes to standard output, so this check catches a root check that runs ahead
    // of the parser; the search further down covers standard error.
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err, "") << shown;
    EXPECT_EQ(r.err.find("must be run as root"), std::string::npos) << shown;
  }
  EXPECT_FALSE(logCreated());
}

TEST_F(CommandLineTest, OrdinaryUsersAreRefusedWithoutALog) {
  // Surplus words are no parse error: this command line gets through the parser and is stopped by
  // the root check.
  RunResult install = asNobody({"install", "extra", "words"});
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.out, "The `install` command must be run as root or via `sudo`\n");
  EXPECT_EQ(install.err, "");
  RunResult uninstall = asNobody({"uninstall", "-s"});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_EQ(uninstall.out, "The `uninstall` command must be run as root or via `sudo`\n");
  EXPECT_FALSE(logCreated());
}

TEST_F(CommandLineTest, CompletionScriptsComeFromTheTree) {
  RunResult bash = runPlain({setupExe(), "completion", "bash"});
  ASSERT_EQ(bash.status, 0);
  fs::path script = fs::path(sandbox.root()) / "completion.bash";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fwrite(bash.out.data(), 1, bash.out.size(), f);
    // Closing flushes the buffered bytes; bash could otherwise source an incomplete script.
    std::fclose(f);
  }
  // Plays bash's part in a completion: fills COMP_WORDS and COMP_CWORD, calls the script's
  // function and returns COMPREPLY, one entry per line. Words split at spaces and count from 0 at
  // the program name, so in "qv6-setup history --j" index 2 is "--j". With no match printf still
  // prints one empty line.
  auto complete = [&](const std::string& words, int cword) {
    std::string program = "source " + script.string() + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                          std::to_string(cword) + "; _qv6_setup; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return runPlain({"/bin/bash", "-c", program}).out;
  };
  EXPECT_EQ(complete("qv6-setup ins", 1), "install\n");
  EXPECT_EQ(complete("qv6-setup un", 1), "uninstall\n");
  EXPECT_EQ(complete("qv6-setup hi", 1), "history\n");
  EXPECT_EQ(complete("qv6-setup history --j", 2), "--json\n");
  // The whole output is compared, so the order of the candidates matters as well as their number.
  EXPECT_EQ(complete("qv6-setup install --n", 2), "--nodename\n--norollback\n");
  EXPECT_EQ(complete("qv6-setup uninstall -", 2), "-h\n--help\n-s\n--silent\n--plan\n--json\n");
  EXPECT_EQ(complete("qv6-setup install --pl", 2), "--plan\n");
  EXPECT_EQ(complete("qv6-setup install --update --sa", 3), "--saname\n--sapass\n--sapass-file\n--saemail\n");
  // A flag with a few possible values offers them, also after "=" (which
  // bash hands over as a word of its own).
  EXPECT_EQ(complete("qv6-setup install --progress p", 3), "plain\n");
  // The words are qv6-setup, install, --progress, = and n, so the value being completed is word 4.
  // In the next check the cursor is on the = itself, word 3, and all values are offered.
  EXPECT_EQ(complete("qv6-setup install --progress = n", 4), "none\n");
  EXPECT_EQ(complete("qv6-setup install --progress =", 3), "bar\nplain\nnone\n");

  // These two scripts are only searched for expected text, not run in their shells.
  for (const char* shell : {"zsh", "fish"}) {
    RunResult r = runPlain({setupExe(), "completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("norollback"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("bar plain none"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("uninstall"), std::string::npos) << shell;
  }
  // With -n bash parses the script without executing it, so a syntax error gives a nonzero status.
  EXPECT_EQ(runPlain({"/bin/bash", "-n", script.string()}).status, 0);
}

}  // namespace
}  // namespace qv6::e2e
