#include "base/stdout.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace qv6 {
namespace {

// Standard output on a pipe whose reader has gone: with SIGPIPE ignored the
// writes fail instead of ending the process, and the handler hears of the
// first failure once, also when the log's own write failed before it.
TEST(StdoutTest, AGoneReaderIsReportedOnceAndDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        (void)std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        int calls = 0;
        std::string text;
        setStdoutFailureHandler([&](const Error& err) {
          ++calls;
          text = err.text();
        });
        writeStdoutForLog("a log line\n");  // recorded, not reported from under the log's lock
        const bool quietForLog = calls == 0;
        writeStdout("first\n");
        writeStdout("second\n");
        std::_Exit(quietForLog && calls == 1 && text == "write: broken pipe" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv6
