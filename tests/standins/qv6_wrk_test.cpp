// The qv6-wrk stand-in: a worker that runs until SIGTERM.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standins/standin_tree.h"

namespace qv6::testing {
namespace {

// Starts the worker once without arguments and once with "run", waits for its start line on
// standard error before sending SIGTERM, and expects exit status 0 and the stopping message. A
// surplus argument must instead give status 2 and the usage line.
TEST(Worker, RunsUntilSigtermAndEndsWithStatusZero) {
  StandinTree tree;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"run"}}) {
    Program worker(kWrk, args, tree.options());
    ASSERT_TRUE(worker.waitForErr("qv6-wrk: worker started")) << worker.err();
    // A wait that runs out of time leaves the process alone, so the signal below still reaches it.
    EXPECT_FALSE(worker.wait(std::chrono::milliseconds(100)));
    worker.signal(SIGTERM);
    auto end = worker.wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 0);
    EXPECT_THAT(end->err, ::testing::HasSubstr("qv6-wrk: SIGTERM received, stopping"));
  }
  ProgramRun bad = tree.run(kWrk, {"run", "extra"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "usage: qv6-wrk [run]\n");
}

}  // namespace
}  // namespace qv6::testing
