/*
 * Checks how the marlod configuration is read, in two layers and without starting a program.
 * parseTomlSubset turns text into pairs of "section.key" and string value, or into an error that
 * names the line. loadMarlodConfig starts from a path, resolves the work folder, and puts the
 * file's path into its errors. The first tests feed small texts to each layer, and the last runs
 * both on the configuration of the demo payload. Results are asserted before they are read,
 * because a failed one carries an error and no value.
 */
#include "standins/marlod_config.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv6::standin {
namespace {

using qv6::testing::ScopedTempDir;
using qv6::testing::writeFile;

TEST(MarlodConfig, ParsesTheSubsetWithCrlfAndTrailingComments) {
  auto values = parseTomlSubset(
      "# head comment\r\n"
      "top = 1\r\n"
      "[dbserver]\r\n"
      "bind = \"127.0.0.1:57888\"   # address # with hash\r\n"
      "workdir = 'data/db'  # literal string\r\n"
      "   logto = 1 # indented\r\n"
      "secure = false\r\n"
      "quoted = \"a \\\"b\\\" \\\\ c\"\r\n"
      "[webserver]  # section comment\r\n"
      "bind = \"\"   # empty\r\n"
      "allowedsources = [\"127.0.0.1\"] # array\r\n");
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ(*values, (TomlValues{{"top", "1"},
                                 {"dbserver.bind", "127.0.0.1:57888"},
                                 {"dbserver.workdir", "data/db"},
                                 {"dbserver.logto", "1"},
                                 {"dbserver.secure", "false"},
                                 {"dbserver.quoted", "a \"b\" \\ c"},
                                 {"webserver.bind", ""},
                                 {"webserver.allowedsources", "[\"127.0.0.1\"]"}}));
}

TEST(MarlodConfig, ReportsMalformedLinesWithTheirNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[dbserver]\nbind\n", "line 2: expected key = value"},
      {"a = \"open\n", "line 1: unterminated string"},
      {"a = 1 2\n", "line 1: unexpected text after value"},
      {"a = \"x\" y\n", "line 1: unexpected text after value"},
      {"a = 1\na = 2\n", "line 2: duplicate key a"},
      {"[x.y]\n", "line 1: unsupported section name"},
      {"[open\n", "line 1: malformed section header"},
      {"t = {a = 1}\n", "line 1: inline tables are not supported"},
      {"a.b = 1\n", "line 1: unsupported key"},
      {"a =   # nothing\n", "line 1: missing value"},
  };
  for (const auto& c : cases) {
    auto values = parseTomlSubset(c.text);
    // ASSERT stops the test here, because reading error() from a successful result would be
    // invalid.
    ASSERT_FALSE(values) << c.text;
    EXPECT_EQ(values.error().text(), c.error) << c.text;
  }
}

TEST(MarlodConfig, ResolvesWorkdirAgainstTheParentOfTheConfigurationFolder) {
  ScopedTempDir tmp;
  // The file lies in tmp/data, so relative folders start at tmp: "data/db" becomes tmp/data/db,
  // not tmp/data/data/db. An absolute workdir is taken as it stands.
  const struct {
    const char* workdir;
    std::string expected;
  } cases[] = {
      {"data/db", tmp / "data/db"},
      {"./x/../db", tmp / "db"},
      {"/srv/marlo", "/srv/marlo"},
  };
  // No folder x or db is created, so "./x/../db" has to be reduced as text, and loading must not
  // require the work folder to exist.
  std::filesystem::create_directories(tmp / "data");
  for (const auto& c : cases) {
    writeFile(tmp / "data/marlod.toml", fmt::format("[dbserver]\nworkdir = \"{}\"\n", c.workdir));
    auto config = loadMarlodConfig(tmp / "data/marlod.toml");
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->workdir, c.expected);
  }

  // The section is there but lacks workdir, which shows that the key is mandatory and has no
  // default.
  writeFile(tmp / "data/marlod.toml", "[dbserver]\nbind = \"127.0.0.1:1\"\n");
  auto missing = loadMarlodConfig(tmp / "data/marlod.toml");
  ASSERT_FALSE(missing);
  // The whole literal is joined to the folder, so the expected string is the file's path followed
  // directly by the message.
  EXPECT_EQ(missing.error().text(), tmp / "data/marlod.toml: missing [dbserver] workdir");
  auto absent = loadMarlodConfig(tmp / "nope.toml");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "open " + (tmp / "nope.toml") + ": no such file or directory");
}

TEST(MarlodConfig, DemoConfigurationHoldsTheProductValues) {
  std::string path = std::string(QV6_DEMO_PAYLOAD_DIR) + "/marlod.toml";
  std::string text = qv6::testing::readFile(path);
  auto values = parseTomlSubset(text);
  ASSERT_TRUE(values) << values.error().text();
  // The complete set is compared, so a setting added to or removed from the demo file must be
  // changed here too.
  EXPECT_EQ(*values, (TomlValues{{"dbserver.bind", "127.0.0.1:57888"},
                                 {"dbserver.workdir", "data/db"},
                                 {"dbserver.logto", "1"},
                                 {"dbserver.loglevel", "3"},
                                 {"dbserver.logmaxage", "1825"},
                                 {"dbserver.logmaxbackups", "1825"},
                                 {"dbserver.logmaxsize", "10"},
                                 {"dbserver.ratelimit", "0"},
                                 {"dbserver.reflection", "false"},
                                 {"dbserver.secure", "true"},
                                 {"webserver.bind", ""},
                                 {"webserver.secure", "true"},
                                 {"webserver.jwtlife", "28800"},
                                 {"webserver.metrics", "true"},
                                 {"webserver.allowedsources", "[\"127.0.0.1\"]"},
                                 {"service.name", "qv6-marlodb"}}));
  // CRLF everywhere; every value line carries a comment; the commented-out
  // settings are there.
  for (const char* commented : {"# datapath", "# logpath", "# cert", "# key"}) {
    EXPECT_NE(text.find(commented), std::string::npos) << commented;
  }
  std::size_t start = 0;
  // On leaving the loop, start is one past the last newline, which the check after the loop
  // depends on.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    ASSERT_TRUE(line.ends_with("\r")) << "no CRLF: " << line;
    // Calling front() is valid because the assertion above guarantees at least the \r.
    // Commented-out settings begin with # and are exempt from needing a trailing comment.
    if (line.find('=') != std::string::npos && line.front() != '#') {
      EXPECT_NE(line.find(" # "), std::string::npos) << "no comment: " << line;
    }
  }
  // If text followed the last newline, start would stop short of the size and that unfinished line
  // would have escaped the checks above.
  EXPECT_EQ(start, text.size()) << "the last line has no line end";

  auto config = loadMarlodConfig(path);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(config->secure);
  EXPECT_EQ(config->serviceName, "qv6-marlodb");
}

}  // namespace
}  // namespace qv6::standin
