// How the copies of an installation and an update are shown: terminal bars
// by default, one plain line per copy or nothing on request. Whatever the
// mode, every other console line stays as it is, in its order.
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/host.h"

namespace qv6::e2e {
namespace {

enum class Shown { Bars, PlainLines, Nothing };

struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool terminal;
  Shown shown;
};

// The default comes first: its lines are the reference for the others.
const std::vector<Mode> kModes = {
    {"default on a pipe", {}, {}, false, Shown::Bars},
    {"default on a terminal", {}, {}, true, Shown::Bars},
    {"--progress=bar", {"--progress=bar"}, {{"QV6SETUP_PROGRESS", "none"}}, false, Shown::Bars},
    {"--progress=plain", {"--progress=plain"}, {}, false, Shown::PlainLines},
    {"QV6SETUP_PROGRESS=plain", {}, {{"QV6SETUP_PROGRESS", "plain"}}, false, Shown::PlainLines},
    {"--progress=none", {"--progress", "none"}, {{"QV6SETUP_PROGRESS", "plain"}}, false, Shown::Nothing},
};

// The copies in the order the deployment makes them; an update keeps
// marlod.toml.
const std::vector<std::string> kInstallCopies = {"directory 'roots'", "directory 'templates'", "file 'qvseula.pdf'",
                                                 "file 'marlod.toml'", "file 'marlod'",         "file 'qv6-webrest'",
                                                 "file 'qv6-wrk'"};
const std::vector<std::string> kUpdateCopies = {"directory 'roots'", "directory 'templates'", "file 'qvseula.pdf'",
                                                "file 'marlod'",     "file 'qv6-webrest'",    "file 'qv6-wrk'"};

bool isBarLine(const std::string& line) {
  return line.starts_with(":: Copying directory '") || line.starts_with(":: Copying file '");
}
bool isPlainLine(const std::string& line) {
  return line.starts_with(":: Copied directory '") || line.starts_with(":: Copied file '");
}

// What a run showed, split into the progress lines and all the others.
struct Seen {
  std::vector<std::string> progress;
  std::vector<std::string> others;
};

Seen split(const std::string& out) {
  Seen seen;
  for (const std::string& line : transcript(out)) {
    (isBarLine(line) || isPlainLine(line) ? seen.progress : seen.others).push_back(line);
  }
  return seen;
}

// The console output as the program wrote it: a terminal turns every line
// feed into a carriage return and a line feed.
std::string written(std::string out, bool terminal) {
  if (!terminal) return out;
  for (std::size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos;) out.erase(at, 1);
  return out;
}

void expectProgress(const Mode& mode, const std::string& out, const std::vector<std::string>& copies) {
  const Seen seen = split(out);
  std::vector<std::string> expected;
  for (const std::string& copy : copies) {
    switch (mode.shown) {
      case Shown::Bars: expected.push_back(":: Copying " + copy + ": 100% ["); break;
      case Shown::PlainLines: expected.push_back(":: Copied " + copy + ": "); break;
      case Shown::Nothing: break;
    }
  }
  ASSERT_EQ(seen.progress.size(), expected.size()) << out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(seen.progress[i].starts_with(expected[i])) << seen.progress[i] << "\n  expected " << expected[i];
  }
  if (mode.shown == Shown::Bars) {
    // As always: redrawn with carriage returns, coloured whatever NO_COLOR says.
    EXPECT_NE(out.find('\r'), std::string::npos);
    EXPECT_NE(out.find("\x1b[32m=\x1b[0m"), std::string::npos);
    return;
  }
  // Plain and none under NO_COLOR=1: not one escape code or carriage return.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  static const std::regex kPlain(R"(:: Copied (directory '[^']+': \d+ (entry|entries)|file '[^']+': \d+(\.\d)? [kMG]?B) in \d+\.\ds)");
  for (const std::string& line : seen.progress) EXPECT_TRUE(std::regex_match(line, kPlain)) << line;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

TEST_F(ProgressTest, EveryModeKeepsTheOtherLinesOfAnInstallation) {
  std::vector<std::string> reference;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Host host;
    // The same hand-over text in every run (the stand-in's own code is random).
    host.standinFault("qv6-webrest.genssc.stdout", "Security code: 1234-ABCD\n");
    host.standinFault("qv6-webrest.genssc.exit", "0");
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    RunResult r = host.setup(args, {.env = mode.env, .terminal = mode.terminal});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = written(r.out, mode.terminal);
    expectProgress(mode, out, kInstallCopies);
    const Seen seen = split(out);
    if (reference.empty()) {
      reference = seen.others;
      ASSERT_NE(std::find(reference.begin(), reference.end(), ":: Files copied, ready to configure services"),
                reference.end())
          << out;
    }
    EXPECT_EQ(seen.others, reference) << out;
  }
}

TEST_F(ProgressTest, EveryModeKeepsTheOtherLinesOfAnUpdate) {
  std::vector<std::string> reference;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Host host;
    ASSERT_EQ(host.setup({"install", "--progress=none"}).status, 0);
    std::vector<std::string> args = {"install", "--update"};
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    RunResult r = host.setup(args, {.env = mode.env, .terminal = mode.terminal});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = written(r.out, mode.terminal);
    expectProgress(mode, out, kUpdateCopies);
    const Seen seen = split(out);
    if (reference.empty()) {
      reference = seen.others;
      ASSERT_NE(std::find(reference.begin(), reference.end(), "Maintenance completed successfully."),
                reference.end())
          << out;
    }
    EXPECT_EQ(seen.others, reference) << out;
  }
}

TEST_F(ProgressTest, WithoutBarsAndColourTheLogOnTheConsoleHasNoEscapeEither) {
  Host host;
  RunResult r = host.setup({"install", "--progress=none"}, {.env = {{"QV6SETUP_LOGTOSTDOUT", "1"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\S+ INF > Starting installer\n)"))) << r.out;

  // With the bars, the console form keeps its colours.
  Host barred;
  RunResult bars = barred.setup({"install"}, {.env = {{"QV6SETUP_LOGTOSTDOUT", "1"}}});
  ASSERT_EQ(bars.status, 0) << bars.out << bars.err;
  EXPECT_NE(bars.out.find("\x1b[32mINF\x1b[0m \x1b[36m>\x1b[0m\x1b[0m Starting installer\n"), std::string::npos);
}

TEST_F(ProgressTest, AnUnknownWordInTheVariableDrawsBarsAndIsLogged) {
  Host host;
  RunResult r = host.setup({"install"}, {.env = {{"QV6SETUP_PROGRESS", "fancy"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectProgress(kModes.front(), r.out, kInstallCopies);
  const auto warnings = logMessages(host.log(), "warn");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "QV6SETUP_PROGRESS names no progress mode (bar, plain, none), progress bars are drawn: fancy"),
            warnings.end())
      << host.log();
}

}  // namespace
}  // namespace qv6::e2e
