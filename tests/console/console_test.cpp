/*
 * Feeds a colour decision with made-up environments and pins the exact escape codes of the text
 * styles. The decision takes its inputs as two callables, a variable lookup and a source of the
 * kernel version text, so the cases do not depend on the real environment.
 */
#include "console/console.h"

#include <map>

#include <gtest/gtest.h>

namespace qv6::console {
namespace {

TEST(ColourDecisionTest, FollowsTheEnvironmentOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string procVersion;
    bool colour;
  };
  const Case cases[] = {
      {{}, "", false},
      {{{"TERM", "xterm"}}, "", true},
      {{{"TERM", "dumb"}}, "", true},
      {{{"TERM", ""}}, "", false},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, "", false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, "", true},
      {{{"COLORTERM", "truecolor"}}, "", true},
      {{{"FORCE_COLOR", "1"}}, "", true},
      {{{"FORCE_COLOR", "1"}, {"NO_COLOR", "yes"}}, "", false},
      {{{"TERM_PROGRAM", "vscode"}}, "", true},
      {{{"TERM_PROGRAM", "unknown-terminal"}}, "", false},
      {{{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, "", true},
      {{{"WSL_DISTRO_NAME", "Ubuntu"}}, "Linux version 4.4.0-19041-Microsoft", true},
      {{{"WSL_DISTRO_NAME", "Ubuntu"}}, "Linux version 6.1.0-13-amd64", false},
  };
  for (const auto& c : cases) {
    // Like getenv, this gives null for an unset name. The cases pin that an empty value counts as
    // unset too: TERM="" gives no colour, and NO_COLOR="" leaves it on.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(decideColour(env, [&] { return c.procVersion; }), c.colour)
        << "case with " << c.env.size() << " variables, first "
        << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

TEST(StyleTest, StylesWrapTheWholeTextOrNothing) {
  EXPECT_EQ(styled(Style::Banner, "Installer", true), "\x1b[93;1mInstaller\x1b[0m");
  EXPECT_EQ(styled(Style::Headline, "x", true), "\x1b[92;1mx\x1b[0m");
  EXPECT_EQ(styled(Style::Bold, "x", true), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(styled(Style::Error, "x", true), "\x1b[97;41mx\x1b[0m");
  EXPECT_EQ(styled(Style::Success, "x", true), "\x1b[1;32mx\x1b[0m");
  EXPECT_EQ(styled(Style::Info, "x", true), "\x1b[0;32mx\x1b[0m");
  // With colour off the text comes back untouched, tags included: styled does not interpret colour
  // tags.
  EXPECT_EQ(styled(Style::Error, "<red>x</>", false), "<red>x</>");
}

}  // namespace
}  // namespace qv6::console
