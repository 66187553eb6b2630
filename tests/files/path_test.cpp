/*
 * Checks the path helpers on text alone, without touching the file system.
 */
#include "files/path.h"

#include <gtest/gtest.h>

namespace qv6 {
namespace {

TEST(Path, JoinCleanTrimAndParent) {
  const struct {
    std::string parent, name, joined;
  } joins[] = {
      {"/opt/x", "bin", "/opt/x/bin"}, {"/opt/x/", "/bin/", "/opt/x/bin"}, {"a", "../../b", "../b"},
      {"/", "..", "/"},                {"", "a/./b", "a/b"},              {"a", "", "a"},
      {"", "", ""},                    {".", ".", "."},
  };
  // Joining "a" and "../../b" lets one ".." cancel "a" and keeps the other, giving "../b"; above
  // "/" it is dropped. Two empty parts join to "", while cleanPath turns "" into ".".
  for (const auto& c : joins) EXPECT_EQ(joinPath(c.parent, c.name), c.joined) << c.parent << " + " << c.name;
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("//tmp//qv6/../x/"), "/tmp/x");
  EXPECT_EQ(trimTrailingSlashes("/opt/x//"), "/opt/x");
  EXPECT_EQ(trimTrailingSlashes("///"), "/");
  EXPECT_EQ(parentPath("/var/lib/qv6-setup/"), "/var/lib");
  EXPECT_EQ(parentPath("/x"), "/");
  EXPECT_EQ(parentPath("x"), ".");
}

}  // namespace
}  // namespace qv6
