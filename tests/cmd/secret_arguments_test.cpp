#include "cmd/secret_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv6 {
namespace {

// Runs the masking over writable copies of `args` (argv[0] first) and
// returns what a reader of the process's arguments would then see.
std::vector<std::string> seenAfter(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  hideSecretArguments(argv);
  std::vector<std::string> seen;
  for (char* arg : argv) seen.emplace_back(arg);
  return seen;
}

TEST(SecretArguments, OnlyTheSecretValuesAreStarredInPlace) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args seen;
  };
  const Case cases[] = {
      {{"qv6-setup", "install", "--saname", "admin", "--sapass", "S3cret pass", "--saemail", "a@b"},
       {"qv6-setup", "install", "--saname", "admin", "--sapass", "***********", "--saemail", "a@b"}},
      {{"qv6-setup", "install", "--sapass=S3cret"}, {"qv6-setup", "install", "--sapass=******"}},
      {{"qv6-setup", "install", "--sapass=", "-s"}, {"qv6-setup", "install", "--sapass=", "-s"}},
      // The last word with no value, a look-alike flag, words after "--".
      {{"qv6-setup", "install", "--sapass"}, {"qv6-setup", "install", "--sapass"}},
      {{"qv6-setup", "install", "--sapassword", "x"}, {"qv6-setup", "install", "--sapassword", "x"}},
      {{"qv6-setup", "install", "--", "--sapass", "x"}, {"qv6-setup", "install", "--", "--sapass", "x"}},
      {{"--sapass"}, {"--sapass"}},
  };
  for (const auto& c : cases) EXPECT_EQ(seenAfter(c.args), c.seen) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace qv6
