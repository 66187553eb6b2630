/*
 * Renders the manual page once as a string and searches it for fixed pieces of roff source:
 * command headings, flag entries, section headings and a few literal facts. A last pass walks the
 * page line by line and holds each control line to a small set of macros.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cmd/command_tree.h"

namespace qv6 {
namespace {

TEST(ManualPage, EveryCommandAndFlagWithItsSectionsAndOnlyKnownMacros) {
  const std::string page = manualPage();
  for (const char* command : {"install", "uninstall", "status", "verify", "history", "version", "help", "completion"}) {
    EXPECT_NE(page.find(std::string(".SS \"") + command + "\"\n"), std::string::npos) << command;
  }
  // Hyphens in the page's flags are escaped as \-, so the search text must carry the same escapes
  // and font changes as the page.
  for (const char* flag : {"\\fB\\-\\-allow\\-downgrade\\fR\nInstall even when the installed version is newer",
                           "\\fB\\-\\-json\\fR\nPrint one JSON object instead of the table",
                           "\\fB\\-s\\fR, \\fB\\-\\-silent\\fR\nSilent uninstall",
                           "\\fB\\-\\-bakfile\\fR \\fIstring\\fR\n", "\\fB\\-\\-version\\fR\n"}) {
    EXPECT_NE(page.find(flag), std::string::npos) << flag;
  }
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH ENVIRONMENT\n", ".SH EXIT STATUS\n", ".SH FILES\n"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  EXPECT_NE(page.find(".B QV6SETUP_LOGLEVEL\n"), std::string::npos);
  EXPECT_NE(page.find("3 not installed; 4 status unknown"), std::string::npos);
  EXPECT_NE(page.find(".I /var/lib/qv6\\-setup/history.json\n"), std::string::npos);
  // Text never starts a line with a control character: each such line is a
  // macro of the page's small set.
  const std::set<std::string> macros = {".TH", ".SH", ".SS", ".TP", ".B", ".I", ".BR", ".PP", ".br"};
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // An apostrophe also opens a roff control line; no macro in the set starts with one, so such a
    // line fails.
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    EXPECT_TRUE(macros.contains(line.substr(0, line.find(' ')))) << line;
  }
}

}  // namespace
}  // namespace qv6
