/*
 * Renders the web/REST unit from its template, then installs and starts the product's services
 * against a systemctl double and a private unit folder. A service test builds a ServiceFixture,
 * hands its options to the operation, and afterwards compares the returned error, the recorded
 * systemctl calls, the unit file and the captured log. An Error tests true when something failed,
 * so EXPECT_FALSE around an operation means that it succeeded. The template test and the install
 * tests compare with the same kUnitLines, so a change to the unit's text has to be made there too.
 */
#include "host/product_services.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/systemctl_double.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::SystemctlDouble;
namespace fs = std::filesystem;

// The unit file of the installed product, line by line.
const std::vector<std::string> kUnitLines = {
    "[Unit]",
    "Description=Quorvane v6 Web/REST Service",
    "After=qv6-marlodb.service",
    "Requires=qv6-marlodb.service",
    "",
    "[Service]",
    "Type=simple",
    "WorkingDirectory=/opt/Tellurix/ServerV6/bin",
    "ExecStart=/opt/Tellurix/ServerV6/bin/qv6-webrest serve",
    "LimitFSIZE=infinity",
    "LimitCPU=infinity",
    "LimitAS=infinity",
    "LimitNOFILE=64000",
    "TasksMax=infinity",
    "TasksAccounting=false",
    "KillMode=mixed",
    "PrivateTmp=true",
    "Restart=always",
    "RestartSec=10s",
    "",
    "[Install]",
    "WantedBy=multi-user.target",
};

// Ends each entry with a newline, the last one included, so the two empty entries become the blank
// lines between sections and the expected file closes with a newline.
std::string expectedUnitFile() {
  std::string text;
  for (const auto& line : kUnitLines) text += line + "\n";
  return text;
}

// The options are built from the double's program path and unit folder, so systemctl has to stay
// declared before them: members are initialised in declaration order. A test that needs another
// folder or time limit changes options before the call; the double keeps its own folder either
// way.
struct ServiceFixture {
  SystemctlDouble systemctl;
  LogCapture log;
  ServiceOptions options{systemctl.program(), systemctl.unitDir(), 10s, 50ms, CommandOptions{30s, 200ms}, 0ms};
  [[nodiscard]] std::string unitFile() const { return systemctl.unitDir() + "/qv6-webrest.service"; }
  // Keeps the debug lines in the order they were logged. Trace and error lines drop out, so a test
  // can pin the debug sequence without listing the command runner's trace lines.
  [[nodiscard]] std::vector<std::string> debugLines() const {
    std::vector<std::string> kept;
    for (const auto& line : log.lines()) {
      if (line.starts_with("debug ")) kept.push_back(line);
    }
    return kept;
  }
};

TEST(UnitTemplateTest, RendersTheProductRecordExactly) {
  // Counting first means that a line lost or added in kUnitLines by accident is reported here and
  // not as a long text difference.
  ASSERT_EQ(kUnitLines.size(), 22U);
  auto parsed = UnitTemplate::parse("qv6Service", qv6Service);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto text = parsed->render(webRestServiceValues());
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, expectedUnitFile());
}

TEST(UnitTemplateTest, InsertedValuesAreEscapedForHtmlText) {
  auto parsed = UnitTemplate::parse("qv6Service", qv6Service);
  ASSERT_TRUE(parsed.ok());
  auto values = webRestServiceValues();
  values.WorkingDir = "/opt/a+b";
  auto text = parsed->render(values);
  ASSERT_TRUE(text.ok());
  // The plus sign comes out as &#43; although a unit file is plain text. The newlines on both
  // sides of the searched text make it match a whole line.
  EXPECT_NE(text->find("\nWorkingDirectory=/opt/a&#43;b\n"), std::string::npos);

  // The explicit length keeps the NUL, at which a plain literal would end. It becomes U+FFFD, in
  // UTF-8 the bytes EF BF BD. The expected literal is split before "b" because b is a hex digit
  // and would be read as part of the last escape.
  EXPECT_EQ(escapeHtmlText(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
  // An ampersand in the input is replaced once; those that the other replacements bring in are not
  // escaped again.
  EXPECT_EQ(escapeHtmlText("\"&'+<>"), "&#34;&amp;&#39;&#43;&lt;&gt;");
  // Characters outside that set pass unchanged, the bytes of a multi-byte UTF-8 letter included.
  EXPECT_EQ(escapeHtmlText("/opt/x y-z_1.2/{}%$\\ü"), "/opt/x y-z_1.2/{}%$\\ü");
}

TEST(UnitTemplateTest, MalformedTemplatesAndUnknownFieldsFail) {
  // An empty parseError means that the template parses and the error is expected from render
  // instead.
  struct Case {
    std::string text;
    std::string parseError;
    std::string renderError;
  };
  // Line numbers in the errors count from 1: one newline before the placeholder gives t:2, two
  // give t:3. Bad placeholder syntax is found while parsing, whereas a well-formed name that the
  // values lack shows up only at rendering.
  const Case cases[] = {
      {"a\nb={{.ExePath", "template: t:2: unclosed action", ""},
      {"x={{ExePath}}", "template: t:1: unexpected \"{{ExePath}}\" in placeholder", ""},
      {"x={{.}}", "template: t:1: unexpected \"{{.}}\" in placeholder", ""},
      {"\n\nx={{.Port}}\n", "",
       "template: t:3: executing \"t\" at <.Port>: can't evaluate field Port in type qv6RestServiceTemplate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = UnitTemplate::parse("t", c.text);
    // The error is read before the result is tested, so for a template that parses this also
    // checks that the error text is empty.
    EXPECT_EQ(parsed.error().text(), c.parseError);
    if (!parsed.ok()) continue;
    EXPECT_EQ(parsed->render(webRestServiceValues()).error().text(), c.renderError);
  }
}

TEST(ServicesTest, InstallWebRestWritesReloadsAndEnables) {
  ServiceFixture f;
  // Under this mask a file created with mode 0644 would come out as 0600, so the mode check below
  // holds only if the installer does not depend on the mask. The mask belongs to the whole process
  // and is put back right after the call.
  const mode_t oldMask = ::umask(077);  // the unit file must stay readable for all
  EXPECT_FALSE(sysInstallWebREST(f.options));
  ::umask(oldMask);

  EXPECT_EQ(testing::readFile(f.unitFile()), expectedUnitFile());
  struct stat st {};
  // lstat does not follow links, so a link at this name would fail the regular-file check.
  ASSERT_EQ(::lstat(f.unitFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(f.systemctl.unitDir())) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ElementsAre("qv6-webrest.service"));  // no temporary file left behind

  // The order matters: systemd has to reread its unit files before it is asked to enable the new
  // one.
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("daemon-reload", "enable qv6-webrest"));
  EXPECT_TRUE(f.systemctl.isEnabled("qv6-webrest.service"));
  EXPECT_THAT(f.debugLines(),
              ElementsAre("debug Creating qv6-webrest service file", "debug Executing qv6-webrest service file template",
                          "debug Writing qv6-webrest service file", "debug Reloading systemd daemon",
                          "debug Enabling qv6-webrest service", "debug Enabling service qv6-webrest"));
  EXPECT_EQ(f.log.lines().front(), "trace +sysInstallWebREST");
  EXPECT_EQ(f.log.lines().back(), "trace -sysInstallWebREST");
}

TEST(ServicesTest, InstallWebRestReplacesAnExistingFileOrLinkWhole) {
  ServiceFixture f;
  testing::ScopedTempDir elsewhere;
  testing::writeFile(elsewhere / "victim", "keep me\n");
  // Opening the unit file's name for writing would follow this link and overwrite the victim. The
  // install has to replace the name itself, which leaves a regular file here and the victim's text
  // as it was.
  fs::create_symlink(elsewhere / "victim", f.unitFile());
  EXPECT_FALSE(sysInstallWebREST(f.options));
  EXPECT_FALSE(fs::is_symlink(f.unitFile()));
  EXPECT_EQ(testing::readFile(f.unitFile()), expectedUnitFile());
  EXPECT_EQ(testing::readFile(elsewhere / "victim"), "keep me\n");

  // Overwriting in place without truncating would leave a tail of x behind the unit text, so this
  // tells a whole replacement from a partial one.
  testing::writeFile(f.unitFile(), std::string(5000, 'x'));  // longer than the unit text
  EXPECT_FALSE(sysInstallWebREST(f.options));
  EXPECT_EQ(testing::readFile(f.unitFile()), expectedUnitFile());
}

TEST(ServicesTest, FailedReloadIsIgnored) {
  ServiceFixture f;
  // Only the reload exits with 1. The install still goes on to enable the unit, returns no error
  // and logs nothing at error level.
  f.systemctl.inject("daemon-reload.exit", "1");
  EXPECT_FALSE(sysInstallWebREST(f.options));
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("daemon-reload", "enable qv6-webrest"));
  for (const auto& line : f.log.lines()) EXPECT_FALSE(line.starts_with("error ")) << line;
}

// A unit file that cannot be written fails the operation with the system's
// text, logged at Error; nothing is reloaded or enabled, also when an older
// unit file is in the way, and no temporary file is left.
TEST(ServicesTest, AFailedWriteFailsWithTheSystemsText) {
  struct Case {
    const char* name;
    std::function<void(ServiceFixture&)> arrange;
    std::string error;  // the whole text; "<dir>" stands for the unit folder
  };
  // The first case changes only the options, so the double's own folder still exists and can be
  // listed below. In the other two the failure comes at the rename, because a regular file cannot
  // replace a folder, whether that folder is empty or not.
  const std::vector<Case> cases = {
      {"missing folder", [](ServiceFixture& f) { f.options.unitDir += "/missing"; },
       "open <dir>/missing: no such file or directory"},
      {"a folder at the name", [](ServiceFixture& f) { fs::create_directory(f.unitFile()); },
       "rename <dir>/qv6-webrest.service: is a directory"},
      {"a non-empty folder at the name",
       [](ServiceFixture& f) {
         fs::create_directory(f.unitFile());
         testing::writeFile(f.unitFile() + "/x", "x");
       },
       "rename <dir>/qv6-webrest.service: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    c.arrange(f);
    const std::string dir = f.systemctl.unitDir();
    std::string expected = c.error;
    // Puts the real folder in place of the marker, whose length is 5. Each error text holds the
    // marker exactly once, so one replacement is enough.
    expected.replace(expected.find("<dir>"), 5, dir);
    EXPECT_EQ(sysInstallWebREST(f.options).text(), expected);
    EXPECT_THAT(f.systemctl.calls(), IsEmpty());
    EXPECT_THAT(f.log.withoutRunner(), ::testing::Contains("error Error writing qv6-webrest service file: " + expected));
    EXPECT_EQ(f.log.lines().back(), "trace -sysInstallWebREST");
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

TEST(ServicesTest, StartMarloDbEnablesThenStarts) {
  ServiceFixture f;
  f.systemctl.addUnitFile("qv6-marlodb.service");
  EXPECT_FALSE(sysStartMarloDB(f.options));
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("enable qv6-marlodb", "start qv6-marlodb", "is-active qv6-marlodb"));
  EXPECT_THAT(f.debugLines(), ElementsAre("debug Enabling marlod service", "debug Enabling service qv6-marlodb",
                                          "debug Starting marlod service", "debug Starting service qv6-marlodb",
                                          "debug Waiting for service qv6-marlodb to start"));
  EXPECT_EQ(f.log.lines().front(), "trace +sysStartMarloDB");
  EXPECT_EQ(f.log.lines().back(), "trace -sysStartMarloDB");
}

TEST(ServicesTest, StartMarloDbDoesNotStartAfterAFailedEnable) {
  ServiceFixture f;
  f.systemctl.addUnitFile("qv6-marlodb.service");
  // The failed enable is logged twice, first by sysEnableService and then by its caller in the
  // caller's own words, while the returned text stays "exit status 1". No start call follows.
  f.systemctl.inject("enable.exit", "1");
  EXPECT_EQ(sysStartMarloDB(f.options).text(), "exit status 1");
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("enable qv6-marlodb"));
  EXPECT_THAT(f.log.withoutRunner(),
              ElementsAre("trace +sysStartMarloDB", "debug Enabling marlod service", "trace +sysEnableService",
                          "debug Enabling service qv6-marlodb", "error Error enabling service qv6-marlodb: exit status 1",
                          "trace -sysEnableService", "error Error enabling marlod service: exit status 1",
                          "trace -sysStartMarloDB"));
}

TEST(ServicesTest, StartWebRestStartsAndWaits) {
  ServiceFixture f;
  f.systemctl.addUnitFile("qv6-webrest.service");
  // With one inactive answer injected, the first is-active reports inactive and the second active,
  // hence two checks after the start.
  f.systemctl.inject("is-active@qv6-webrest.service.inactive-checks", "1");
  EXPECT_FALSE(sysStartWebREST(f.options));
  EXPECT_THAT(f.systemctl.calls(), ElementsAre("start qv6-webrest", "is-active qv6-webrest", "is-active qv6-webrest"));
  EXPECT_EQ(f.debugLines().front(), "debug Starting qv6-webrest service");

  // Shortens the limit for the second start, since the unit now never reports active and the test
  // would otherwise wait out the fixture's longer one.
  f.options.startTimeout = 200ms;
  f.systemctl.inject("is-active@qv6-webrest.service.never");
  EXPECT_EQ(sysStartWebREST(f.options).text(), "timeout waiting for service to start");
}

}  // namespace
}  // namespace qv6
