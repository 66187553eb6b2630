// Secrets read from a file or a line of standard input: only a file that
// nobody but root can read, one line, nothing else.
#include "files/secret_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

TEST(SecretTextTest, OnlyAClosedFileOfOneLineIsASecret) {
  // The "another user's" row gives its file away with chown, which an ordinary user may not do,
  // and the other rows expect a file owned by user 0.
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rows need root";
  ScopedTempDir tmp;
  const struct {
    const char* name;
    std::string content;
    unsigned mode;
    uid_t owner;
    std::string secret;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"one line", "s3cret\n", 0600, 0, "s3cret", ""},
      {"no line end, read-only", "s3cret", 0400, 0, "s3cret", ""},
      {"a Windows line end", "s3cret\r\n", 0600, 0, "s3cret", ""},
      {"readable by the group", "s3cret\n", 0640, 0, "", "readable by group or others (mode 0640)"},
      {"another user's", "s3cret\n", 0600, 65534, "", "owned by user 65534"},
      {"empty", "\n", 0600, 0, "", ": empty"},
      {"two lines", "s3cret\nmore\n", 0600, 0, "", "more than one line"},
      {"a control character", "s3\x1b[0mcret", 0600, 0, "", "a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "secret";
    // Each row gets a new file, so the owner and mode set for the row before do not carry over. On
    // the first pass there is nothing to remove, which fs::remove does not treat as an error.
    fs::remove(path);
    // The unnamed stream is destroyed at the end of this statement, so the content is written out
    // before the mode is set and the file is read.
    std::ofstream(path) << c.content;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    auto secret = readSecretFile(path);
    if (c.secret.empty()) {
      ASSERT_FALSE(secret);
      EXPECT_NE(secret.error().text().find(c.error), std::string::npos) << secret.error().text();
    } else {
      ASSERT_TRUE(secret) << secret.error().text();
      EXPECT_EQ(*secret, c.secret);
    }
  }
  fs::create_symlink(tmp / "secret", tmp / "link");
  EXPECT_FALSE(readSecretFile(tmp / "link"));
  EXPECT_EQ(readSecretFile(tmp / "missing").error().text(), "open " + (tmp / "missing") + ": no such file or directory");
}

TEST(SecretTextTest, AStandardInputLineIsReadUpToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "typed\nnext line\n";
  // The 16 bytes fit in the pipe's buffer, so this cannot block although nobody reads yet. The
  // write end is closed next; otherwise the third read would wait for more input instead of
  // meeting its end.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  EXPECT_EQ(*readSecretLine(fds[0], "standard input"), "typed");
  // A pipe cannot be read twice, so this line is still there only if the first call took nothing
  // past its own line end.
  EXPECT_EQ(*readSecretLine(fds[0], "standard input"), "next line");
  auto none = readSecretLine(fds[0], "standard input");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "standard input: empty");
  ::close(fds[0]);
}

}  // namespace
}  // namespace qv6
