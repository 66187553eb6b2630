/*
 * Runs real programs and small shell scripts through executeCommand and compares output, exit
 * status, error text and log lines with fixed expectations. One table covers PATH lookup, the
 * working directory, start failures, deadlines and large output; separate tests cover the
 * environment, signals and the masking of secrets. The environment, the working directory and
 * signal handling belong to the whole process, so they are changed through scoped objects or
 * inside an EXPECT_EXIT child. The last test ends a running command from a second thread through
 * the pid that runningCommandPid publishes.
 */
#include "host/command_runner.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/interrupt.h"
#include "support/log_capture.h"
#include "support/systemctl_double.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::writeFile;

// The mode is set with chmod after the file is written, because chmod is not reduced by the umask;
// 0644 therefore gives a file without any execute bit, which the lookup and start-failure rows
// depend on.
void writeScript(const std::string& path, const std::string& text, mode_t mode = 0755) {
  writeFile(path, text);
  ::chmod(path.c_str(), mode);
}

// Resolves symbolic links so that the result can be compared with what pwd -P prints, even if the
// temporary folder is reached through a link. A path that cannot be resolved comes back unchanged.
std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// Runs the test body from another working directory.
class ScopedChdir {
 public:
  // The initializer records the old directory before the body changes it. It is stored as an
  // absolute path, so the destructor can return to it from anywhere.
  explicit ScopedChdir(const std::string& dir) : old_(realPath(".")) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  ~ScopedChdir() { (void)!::chdir(old_.c_str()); }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// The rows fill this aggregate by position, so a new field belongs at the end with a default;
// inserted in the middle it would shift the values of existing rows.
struct RunnerCase {
  std::string name;
  std::string program;
  std::vector<CommandArg> args;
  std::string output;
  // -1 stands for a program that did not exit by itself: it could not be started, or a signal
  // ended it.
  int exitStatus;
  // Empty means the call must succeed; the loop checks the error's truth value against this as
  // well as its text.
  std::string error;
  // Optional settings of the row.
  std::optional<std::string> path = std::nullopt;  // PATH for the call
  // Matters for the rows with a relative or empty PATH entry, which would find their script in
  // this directory if such entries were accepted.
  std::optional<std::string> cwd = std::nullopt;   // working directory of the caller
  CommandOptions options = {};
  // When set, output is not compared, and a failure prints two sizes instead of megabytes of zero
  // bytes.
  std::optional<std::size_t> outputSize = std::nullopt;  // check only the size
  std::optional<std::chrono::seconds> within = std::nullopt;
  std::vector<std::string> log = {};  // the whole log, when given
};

TEST(ExecuteCommandTest, Cases) {
  ScopedTempDir tmp;
  const std::string t = tmp.path();
  ::mkdir((t + "/sub").c_str(), 0755);
  // Prints its own working directory, which shows that a program given by absolute path is run in
  // the folder that holds it.
  writeScript(t + "/sub/showdir", "#!/bin/sh\n/bin/pwd -P\n");
  ::mkdir((t + "/bin").c_str(), 0755);
  writeScript(t + "/bin/reltool", "#!/bin/sh\necho rel\n");
  writeScript(t + "/heretool", "#!/bin/sh\necho here\n");
  writeScript(t + "/plain.txt", "just text\n", 0644);
  writeScript(t + "/noshebang", "echo would need a shell\n");
  // The three folders are searched in the order a, b, c. In a, pick is a directory; in b it is a
  // file without execute permission; in c it is a runnable script. The output "c" proves that the
  // search went past the first two.
  for (const char* sub : {"/a", "/b", "/c", "/a/pick"}) ::mkdir((t + sub).c_str(), 0755);
  writeScript(t + "/b/pick", "#!/bin/sh\necho b\n", 0644);
  writeScript(t + "/c/pick", "#!/bin/sh\necho c\n");
  // Taken before the loop, while the test is still in its starting directory; the row that runs
  // pwd by bare name expects this value.
  const std::string cwd = realPath(".");

  // Used with "exec sleep 30": exec makes the sleep the direct child, so killing that child at two
  // seconds ends it, and the text echoed before must still be returned.
  const CommandOptions shortDeadline{2s, 2s};
  // The background sleep keeps the output pipe open for 3 seconds after the shell has exited. With
  // a drain of 100ms the call must return within the row's limit of 2 seconds; waiting for the end
  // of the pipe would take about 3 and fail.
  const CommandOptions shortDrain{90s, 100ms};
  // Full of characters a shell would act on. printf repeats "%s|" for each argument, so this text
  // and an empty one give the text followed by "||"; splitting, expanding or dropping an argument
  // would change that.
  const std::string tricky = "a b; $(echo x) 'q' * \"z\" `id` >out";

  // In the last row the child writes 4 MiB to stderr, 8 MiB to stdout and 1 MiB more to stderr,
  // far beyond what a pipe holds. Reading one stream to its end before the other would leave both
  // sides waiting. The expected size of 8388608 counts stdout alone.
  const std::vector<RunnerCase> cases = {
      {"status 0", "/bin/sh", {"-c", "printf hello"}, "hello", 0, ""},
      {"status 3 with output", "/bin/sh", {"-c", "echo out; exit 3"}, "out\n", 3, "exit status 3"},
      {"stderr only", "/bin/sh", {"-c", "echo oops >&2; exit 1"}, "", 1, "exit status 1"},
      {"one argument each", "/usr/bin/printf", {"%s|", tricky, ""}, tricky + "||", 0, ""},
      {"missing bare name", "qv6-no-such-program", {}, "", -1,
       "exec: \"qv6-no-such-program\": executable file not found in $PATH"},
      {"empty PATH finds nothing", "sh", {}, "", -1, "exec: \"sh\": executable file not found in $PATH", ""},
      {"relative PATH entry refused", "reltool", {}, "", -1,
       "exec: \"reltool\": cannot run executable found relative to current directory", "bin:/usr/bin", t},
      {"empty PATH entry refused", "heretool", {}, "", -1,
       "exec: \"heretool\": cannot run executable found relative to current directory", "/usr/bin::/bin", t},
      {"folder and non-executable skipped", "pick", {}, "c\n", 0, "", t + "/a:" + t + "/b:" + t + "/c"},
      {"absolute program runs in its folder", t + "/sub/showdir", {}, realPath(t + "/sub") + "\n", 0, ""},
      {"bare name runs in the caller's folder", "pwd", {"-P"}, cwd + "\n", 0, ""},
      {"missing working directory", "/qv6-no-such-dir/tool", {}, "", -1,
       "chdir /qv6-no-such-dir: no such file or directory"},
      {"missing program", t + "/sub/nothing", {}, "", -1, "fork/exec " + t + "/sub/nothing: no such file or directory"},
      {"not executable", t + "/plain.txt", {}, "", -1, "fork/exec " + t + "/plain.txt: permission denied"},
      {"no shell fallback", t + "/noshebang", {}, "", -1, "fork/exec " + t + "/noshebang: exec format error"},
      {"killed at the deadline", "/bin/sh", {"-c", "echo before; exec sleep 30"}, "before\n", -1, "signal: killed",
       std::nullopt, std::nullopt, shortDeadline},
      {"other signal", "/bin/sh", {"-c", "echo partial; kill -TERM $$"}, "partial\n", -1, "signal: terminated"},
      {"secret masked in the log", "/bin/sh", {"-c", "printf '%s' \"$1\"", "sh", secretArg("pa ss;word")},
       "pa ss;word", 0, "", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt,
       {"trace +executeCommand(/bin/sh, [-c printf '%s' \"$1\" sh ********])",
        "trace -executeCommand(/bin/sh, [-c printf '%s' \"$1\" sh ********])"}},
      {"descendant holding the pipe", "/bin/sh", {"-c", "sleep 3 & echo done"}, "done\n", 0, "", std::nullopt,
       std::nullopt, shortDrain, std::nullopt, 2s},
      {"megabytes on both streams", "/bin/sh",
       {"-c", "head -c 4194304 /dev/zero >&2; head -c 8388608 /dev/zero; head -c 1048576 /dev/zero >&2"}, "", 0,
       "", std::nullopt, std::nullopt, {}, 8388608},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An engaged but empty path sets PATH to the empty string, while nullopt leaves it as it is.
    // Both optionals end with the iteration, so no row sees the PATH or directory of the one
    // before.
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    std::optional<ScopedChdir> chdir;
    if (c.cwd) chdir.emplace(*c.cwd);
    LogCapture log;

    const auto start = std::chrono::steady_clock::now();
    CommandResult r = executeCommand(c.program, c.args, c.options);
    const auto took = std::chrono::steady_clock::now() - start;

    if (c.outputSize) {
      EXPECT_EQ(r.output.size(), *c.outputSize);
    } else {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.error.text(), c.error);
    // Catches an error that carries text but tests as success, or the reverse.
    EXPECT_EQ(static_cast<bool>(r.error), !c.error.empty());
    if (c.within) {
      EXPECT_LT(took, *c.within);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(log.lines(), c.log);
    }
    EXPECT_EQ(log.lines().size(), 2U);  // the two Trace lines, also for start failures
    // The published pid must be cleared after failed starts and killed children too, or a later
    // signal could go to an unrelated process that got the same number.
    EXPECT_EQ(runningCommandPid(), 0);
  }
}

// The database password never reaches a child's environment; the rest of
// the environment does, unchanged.
TEST(ExecuteCommandTest, TheDatabasePasswordIsWithheldFromChildren) {
  ScopedEnv password("QV6SETUP_DBPASS", "env-secret-1");
  // Shares its beginning with the withheld name, so a filter that compared the prefix without the
  // "=" would drop it and fail the test.
  ScopedEnv lookalike("QV6SETUP_DBPASSWORD_HINT", "kept");
  CommandResult r = executeCommand("/usr/bin/env", {});
  ASSERT_EQ(r.exitStatus, 0) << r.error.text();
  EXPECT_EQ(r.output.find("QV6SETUP_DBPASS="), std::string::npos) << r.output;
  // Looks for the value by itself, in case it is passed on under another name.
  EXPECT_EQ(r.output.find("env-secret-1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("QV6SETUP_DBPASSWORD_HINT=kept\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PATH="), std::string::npos) << r.output;
}

// The setup program ignores SIGPIPE; the programs it runs get the default
// disposition back.
TEST(ExecuteCommandTest, ChildrenGetTheDefaultSigpipeDisposition) {
  // An ignored signal stays ignored across exec, so without a reset the child would inherit
  // SIG_IGN. grep prints its own SigIgn mask, a hexadecimal number in which signal n is bit n-1:
  // SIGPIPE is 13, so bit 12 (0x1000) must be clear. The search starts at 7, just past "SigIgn:",
  // and a missing number becomes all ones, which fails the check.
  EXPECT_EXIT(
      {
        (void)std::signal(SIGPIPE, SIG_IGN);
        CommandResult r = executeCommand("/bin/grep", {"^SigIgn:", "/proc/self/status"});
        const auto at = r.output.find_first_of("0123456789abcdef", 7);
        const unsigned long long ignored = at == std::string::npos ? ~0ULL : std::stoull(r.output.substr(at), nullptr, 16);
        std::_Exit(r.exitStatus == 0 && (ignored & (1ULL << (SIGPIPE - 1))) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a program prints of a secret argument, whole or inside a longer
// text, reaches the log only masked; the caller still gets the real output.
TEST(ExecuteCommandTest, SecretsAreMaskedInTheOutputALogLineShows) {
  struct Case {
    const char* what;
    // The "sh" after the script text becomes $0, so the first secret is $1 and the second $2.
    std::vector<CommandArg> args;
    std::string loggedOutput;
  };
  // The order of masking shows with the secrets abc and xabcx: replacing abc first would turn the
  // second into "x********x" and reveal the characters around it. The empty secret needs its own
  // row because an empty string is found at every position.
  const Case cases[] = {
      {"echoed whole", {"-c", "echo \"usage: -p $1\"; exit 2", "sh", secretArg("hunter2")},
       "usage: -p ********\n"},
      {"inside a longer text, twice", {"-c", "echo \"--pass=$1,x$1x\"; exit 2", "sh", secretArg("hunter2")},
       "--pass=********,x********x\n"},
      {"two secrets, one inside the other", {"-c", "echo \"$1 $2\"; exit 2", "sh", secretArg("abc"), secretArg("xabcx")},
       "******** ********\n"},
      {"an empty secret masks nothing", {"-c", "echo plain; exit 2", "sh", secretArg("")}, "plain\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    CommandResult r = executeCommand("/bin/sh", c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.loggedOutput, c.loggedOutput);
    EXPECT_EQ(r.output.find("********"), std::string::npos) << "the caller gets the real output";
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
  }
  // A plain argument that carries a secret is masked in the Trace lines too.
  LogCapture log;
  (void)executeCommand("/bin/true", {"--password=hunter2", secretArg("hunter2")});
  // The first argument is not marked as secret, but it contains the value of one that is, so that
  // part of it is masked while "--password=" stays readable.
  EXPECT_EQ(log.lines().front(), "trace +executeCommand(/bin/true, [--password=******** ********])");
}

// The words come from glibc; these are the texts the program has always
// printed ("signal: terminated"), so another C library's wording shows here.
TEST(ExecuteCommandTest, SignalNamesFollowTheConventionalTable) {
  // Ordered by Linux signal number starting at 1, so signal 15 is at index 14, "terminated". A
  // missing or swapped entry would shift the comparison.
  const char* const kNames[] = {
      "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
      "floating point exception", "killed", "user defined signal 1", "segmentation fault", "user defined signal 2",
      "broken pipe", "alarm clock", "terminated", "stack fault", "child exited", "continued", "stopped (signal)",
      "stopped", "stopped (tty input)", "stopped (tty output)", "urgent I/O condition", "CPU time limit exceeded",
      "file size limit exceeded", "virtual timer expired", "profiling timer expired", "window changed",
      "I/O possible", "power failure", "bad system call"};
  for (int signal = 1; signal <= 31; ++signal) {
    EXPECT_EQ(signalDescription(signal), kNames[signal - 1]) << signal;
  }
  // Numbers outside 1 to 31, including zero, a negative one and a real-time signal, fall back to
  // the plain number.
  EXPECT_EQ(signalDescription(0), "signal 0");
  EXPECT_EQ(signalDescription(34), "signal 34");
  EXPECT_EQ(signalDescription(-1), "signal -1");
}

// Once a signal has stopped the run, no further program is started: the
// call fails with the interruption instead. (In a child process, as the
// signal record lasts for the process.)
TEST(ExecuteCommandTest, NothingStartsAfterASignalThatStopsTheRun) {
  testing::ScopedTempDir tmp;
  // The script would create this file, so its absence shows that the program did not run, which
  // the error text alone would not prove.
  const std::string marker = tmp / "ran";
  EXPECT_EXIT(
      {
        stopOnSignals();
        std::raise(SIGTERM);
        CommandResult r = executeCommand("/bin/sh", {"-c", "touch " + marker});
        const bool ran = ::access(marker.c_str(), F_OK) == 0;
        std::_Exit(r.error.text() == "interrupted by SIGTERM" && r.exitStatus == -1 && !ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExecuteCommandTest, RunningChildCanBeSignalledFromOutside) {
  // A paused double stands in for a program that an interrupt must end.
  testing::SystemctlDouble double_;
  double_.inject("stop.pause");
  std::optional<pid_t> seen;
  // executeCommand blocks until the child ends, so the signal has to come from a thread started
  // beforehand. It polls for up to 5 seconds (500 times 10ms) until a pid appears; if none does,
  // seen holds 0 and the check below fails.
  std::thread killer([&] {
    for (int i = 0; i < 500 && runningCommandPid() == 0; ++i) std::this_thread::sleep_for(10ms);
    seen = runningCommandPid();
    signalRunningCommand(SIGTERM);
  });
  CommandResult r = executeCommand("systemctl", {"stop", "x"});
  // The join must come before seen is read, as the thread writes it without a lock.
  killer.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_GT(*seen, 0);
  EXPECT_EQ(r.error.text(), "signal: terminated");
  EXPECT_EQ(runningCommandPid(), 0);
}

}  // namespace
}  // namespace qv6
