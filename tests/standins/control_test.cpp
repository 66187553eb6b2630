// Call records and fault controls shared by every stand-in.
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standins/control.h"
#include "standins/standin_tree.h"

namespace qv6::testing {
namespace {

using ::testing::HasSubstr;

// Text after the last newline is dropped, so a record counts once its line end is there: "a\nb"
// gives one entry, "a", and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(StandinControl, JsonQuoteEscapes) {
  EXPECT_EQ(standin::jsonQuote("a\"b\\c\n\r\t\x01\x7f\xc3\xa9"), R"("a\"b\\c\n\r\t\u0001\u007f)" "\xc3\xa9\"");
}

TEST(StandinControl, RecordsEveryCallAsOneJsonLine) {
  StandinTree tree;
  std::string webrest = tree.install(kWebrest);
  tree.run(kMarlod, {"makeclientcert", "-c", "x y", "-o", "say \"hi\"\n", "-u", "\\"});
  tree.run(webrest, {"genssc"});
  tree.run(kWrk, {"--bogus"});
  tree.run(kMarlod, {});

  std::vector<std::string> records = lines(tree.calls());
  ASSERT_EQ(records.size(), 4u) << tree.calls();
  // The fields after args are the same for all four runs. Appended straight to the args array in
  // each check, this also pins the field order and the closing brace.
  std::string tail = ",\"cwd\":\"" + tree.bin + "\",\"stdin_tty\":false,\"stdout_tty\":false,\"stdin_devnull\":true}";
  EXPECT_THAT(records[0], HasSubstr(R"("program":"marlod","command":"makeclientcert","args":["makeclientcert","-c","x y","-o","say \"hi\"\n","-u","\\"])" + tail));
  EXPECT_THAT(records[1], HasSubstr(R"("program":"qv6-webrest","command":"genssc","args":["genssc"])" + tail));
  EXPECT_THAT(records[2], HasSubstr(R"("program":"qv6-wrk","command":"--bogus","args":["--bogus"])" + tail));
  EXPECT_THAT(records[3], HasSubstr(R"("program":"marlod","command":"none","args":[])" + tail));
  // MatchesRegex has to cover the whole record, hence the closing .* in the pattern.
  EXPECT_THAT(records[0], ::testing::MatchesRegex(R"(\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z","pid":[0-9]+,.*)"));
  // Arguments are recorded word for word, so the log must be readable by its owner alone.
  EXPECT_EQ(modeOf(tree.ctl + "/calls.log"), 0600u);
}

TEST(StandinControl, NoControlFolderMeansNoRecordsAndNoFaults) {
  StandinTree tree;
  tree.control("marlod.svc-install.exit", "3");
  ProgramOptions options = tree.options();
  // This relies on the first entry of options() being the variable that names the control folder;
  // reordering that list would overwrite another setting here.
  options.env[0].second = tree.tmp / "absent";
  ProgramRun run = runProgram(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf}, options);
  // The exit file with 3 still lies in the usual control folder, so status 0 shows that it was not
  // consulted.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(tree.ctl + "/calls.log"));
  EXPECT_FALSE(std::filesystem::exists(tree.tmp / "absent"));
}

TEST(StandinControl, ExitStdoutAndStderrReplaceTheWork) {
  StandinTree tree;
  std::string webrest = tree.install(kWebrest);
  // The prefix is the program, a dot and the command, with "svc install" joined by a hyphen and
  // "run" for qv6-wrk without arguments. The exit text is trimmed, so " 7 " gives 7; "many" is no
  // number and "300" exceeds the largest exit status, 255, so both give 1.
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string prefix;
    std::string exit;
    int exitCode;
  } cases[] = {
      {kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf}, "marlod.svc-install", "2\n", 2},
      {webrest, {"genssc"}, "qv6-webrest.genssc", "0", 0},
      {webrest, {"initfrombak"}, "qv6-webrest.initfrombak", " 7 ", 7},
      {kMarlod, {"makeclientcert"}, "marlod.makeclientcert", "many", 1},
      {kWrk, {}, "qv6-wrk.run", "300", 1},
  };
  for (const auto& c : cases) {
    // The doubled line end shows that canned output is passed on byte for byte, unlike the trimmed
    // exit value.
    tree.control(c.prefix + ".stdout", "canned output of " + c.prefix + "\n\n");
    tree.control(c.prefix + ".stderr", "canned error\n");
    tree.control(c.prefix + ".exit", c.exit);
    ProgramRun run = tree.run(c.program, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.prefix;
    EXPECT_EQ(run.out, "canned output of " + c.prefix + "\n\n");
    EXPECT_EQ(run.err, "canned error\n");
  }
  // The work was not done.
  EXPECT_FALSE(std::filesystem::exists(tree.units + "/qv6-marlodb.service"));
  // The genssc case ends with status 0, so this folder's absence is what tells a replaced run from
  // a real one.
  EXPECT_FALSE(std::filesystem::exists(tree.data + "/webrest"));
}

TEST(StandinControl, StdoutWithoutExitIsFollowedByTheWork) {
  StandinTree tree;
  tree.control("marlod.svc-install.stdout", "first\n");
  ProgramRun run = tree.run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf});
  EXPECT_EQ(run.exitCode, 0);
  // With no exit file the canned text is just a prefix, and the real installation message follows
  // it.
  EXPECT_TRUE(run.out.starts_with("first\nService qv6-marlodb installed")) << run.out;
}

TEST(StandinControl, HangUntilKilled) {
  StandinTree tree;
  std::string webrest = tree.install(kWebrest);
  tree.control("qv6-webrest.genssc.hang");
  tree.control("qv6-webrest.genssc.stdout", "before the hang\n");
  Program hung(webrest, {"genssc"}, tree.options());
  // Canned output appears before the hang begins. Waiting for it keeps program start-up out of the
  // 300 ms check below.
  ASSERT_TRUE(eventually([&] { return hung.out() == "before the hang\n"; }));
  EXPECT_FALSE(hung.wait(std::chrono::milliseconds(300)));  // still there
  hung.signal(SIGKILL);
  auto end = hung.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(tree.data + "/webrest/ssc.sha256"));
}

TEST(StandinControl, PauseWaitsForTheFileToGoThenWorks) {
  StandinTree tree;
  std::string webrest = tree.install(kWebrest);
  tree.control("qv6-webrest.genssc.pause");
  Program paused(webrest, {"genssc"}, tree.options());
  // The call is recorded before the pause takes effect, so the record tells the test that the
  // program has started and the pause file can be judged.
  ASSERT_TRUE(eventually([&] { return tree.calls().find("\"genssc\"") != std::string::npos; }));
  EXPECT_FALSE(paused.wait(std::chrono::milliseconds(300)));
  EXPECT_EQ(paused.out(), "");
  // Removing the file is the release; no signal is sent, and the same process then carries out
  // genssc and prints its address.
  std::filesystem::remove(tree.ctl + "/qv6-webrest.genssc.pause");
  auto end = paused.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  EXPECT_THAT(end->out, HasSubstr(":6443/init/setup?ssc="));
}

}  // namespace
}  // namespace qv6::testing
