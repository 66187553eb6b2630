// The marlod stand-in: unit registration, administrator, certificates.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "standins/secrets.h"
#include "standins/standin_tree.h"

namespace qv6::testing {
namespace {

using ::testing::HasSubstr;

TEST(Marlod, SvcInstallWritesTheUnitAdministratorAndSecurityMaterial) {
  StandinTree tree;
  // The password starts with a hyphen, so -p must take the next argument as its value even when it
  // looks like an option.
  ProgramRun run = tree.run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf, "-a", "tellurix", "-p",
                                      "-secret$1", "-i"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  // The unit names the executable by its resolved path, so symbolic links in kMarlod are resolved
  // before comparing.
  std::string exe = std::filesystem::canonical(kMarlod).string();
  std::string folder = std::filesystem::path(exe).parent_path().string();
  // The whole unit is compared, including blank lines and order, so any change to the generated
  // text has to be made here as well.
  EXPECT_EQ(readFile(tree.units + "/qv6-marlodb.service"),
            "[Unit]\n"
            "Description=MarloDB database server (qv6-marlodb)\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=" + exe + " serve -c " + tree.conf + "\n"
            "WorkingDirectory=" + folder + "\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(modeOf(tree.units + "/qv6-marlodb.service"), 0644u);

  // The work folder comes from [dbserver] workdir relative to root/.
  EXPECT_EQ(modeOf(tree.db), 0700u);
  std::string admin = readFile(tree.db + "/webadmin.json");
  EXPECT_EQ(modeOf(tree.db + "/webadmin.json"), 0600u);
  EXPECT_THAT(admin, HasSubstr("\"user\":\"tellurix\""));
  EXPECT_THAT(admin, ::testing::Not(HasSubstr("-secret$1")));
  // The hash runs from its scheme name to the next double quote. If the name were missing, find
  // would return npos and substr would throw, failing the test.
  std::string hash = admin.substr(admin.find("pbkdf2-sha256$"));
  hash = hash.substr(0, hash.find('"'));
  EXPECT_TRUE(standin::verifyPassword("-secret$1", hash));
  // A password that differs in its last character is refused, which rules out a check that accepts
  // everything.
  EXPECT_FALSE(standin::verifyPassword("-secret$2", hash));

  for (const char* key : {"/ca.key", "/server.key"}) EXPECT_EQ(modeOf(tree.db + key), 0600u) << key;
  auto ca = standin::loadCertificate(tree.db + "/ca.crt");
  ASSERT_TRUE(ca) << ca.error().text();
  // OpenSSL returns 1 for a version 3 certificate whose basic constraints mark it as an authority;
  // other non-zero values stand for looser forms and would not do.
  EXPECT_EQ(X509_check_ca(ca->get()), 1);
  // verifyAgainst gives an empty string on success and a reason otherwise. The server certificate
  // must hold for the loopback address and fail for another one.
  EXPECT_EQ(verifyAgainst(tree.db + "/server.crt", tree.db + "/ca.crt", X509_PURPOSE_SSL_SERVER, "127.0.0.1"), "");
  EXPECT_NE(verifyAgainst(tree.db + "/server.crt", tree.db + "/ca.crt", X509_PURPOSE_SSL_SERVER, "10.0.0.1"), "");
  // Loading both files as a pair shows that the key belongs to the certificate.
  EXPECT_TRUE(standin::loadCertPair(tree.db + "/server.crt", tree.db + "/server.key"));

  // Run again: the authority stays, a new server certificate is issued by it.
  std::string caBefore = readFile(tree.db + "/ca.crt");
  // This run passes no -a or -p, so the administrator is optional. The authority has to survive
  // it, since client certificates issued earlier are verified against ca.crt.
  ASSERT_EQ(tree.run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf, "-i"}).exitCode, 0);
  EXPECT_EQ(readFile(tree.db + "/ca.crt"), caBefore);
  EXPECT_EQ(verifyAgainst(tree.db + "/server.crt", tree.db + "/ca.crt", X509_PURPOSE_SSL_SERVER, "127.0.0.1"), "");
}

TEST(Marlod, SvcInstallWithoutInitMakesNoCertificates) {
  StandinTree tree;
  // With -a and -p but no -i, the unit and the administrator are written while the certificate
  // step is left out.
  ASSERT_EQ(tree.run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf, "-a", "u", "-p", "p"}).exitCode,
            0);
  EXPECT_TRUE(std::filesystem::exists(tree.units + "/qv6-marlodb.service"));
  EXPECT_TRUE(std::filesystem::exists(tree.db + "/webadmin.json"));
  EXPECT_FALSE(std::filesystem::exists(tree.db + "/ca.crt"));
}

// Paths land in the unit as systemd reads them: quoted when they hold
// blanks, with specifiers (%) and variables ($) escaped.
TEST(Marlod, UnitQuotesUnusualPaths) {
  StandinTree tree;
  std::string folder = tree.tmp / "my bin%1";
  std::filesystem::create_directories(folder);
  // The program is copied because the unit takes ExecStart and WorkingDirectory from where the
  // running executable lies, so an unusual folder needs a real copy in it.
  std::filesystem::copy_file(kMarlod, folder + "/marlod");
  std::string conf = tree.tmp / "data $x/marlod.toml";
  // The parent folder has to exist before the copy, as copy_file does not create it.
  std::filesystem::create_directories(std::filesystem::path(conf).parent_path());
  std::filesystem::copy_file(tree.conf, conf);

  ProgramRun run = runProgram(folder + "/marlod", {"svc", "install", "-s", "qv6-marlodb", "-c", conf}, tree.options());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string unit = readFile(tree.units + "/qv6-marlodb.service");
  // Each path with a blank is quoted as one word. Inside the quotes % and $ are doubled, so "my
  // bin%1" becomes "my bin%%1" and "data $x" becomes "data $$x".
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + tree.tmp.path() + "/my bin%%1/marlod\" serve -c \"" + tree.tmp.path() +
                              "/data $$x/marlod.toml\"\n"));
  // WorkingDirectory takes the rest of the line as one path, so the blank needs no quotes, but %
  // is still doubled because systemd expands specifiers here too.
  EXPECT_THAT(unit, HasSubstr("\nWorkingDirectory=" + tree.tmp.path() + "/my bin%%1\n"));
}

TEST(Marlod, RejectsBadCommandLines) {
  StandinTree tree;
  // Status 2 means that the command line is incomplete, such as a missing -s or a -a without -p.
  // Status 1 means that it was complete but a value could not be used, such as a bad service name
  // or an absent file.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"svc", "install", "-s", "../evil", "-c", tree.conf}, 1, "marlod: svc install: invalid service name"},
      {{"svc", "install", "-s", "a b", "-c", tree.conf}, 1, "invalid service name"},
      {{"svc", "install", "-s", "qv6-marlodb", "-c", tree.tmp / "none.toml"}, 1,
       "marlod: svc install: open " + (tree.tmp / "none.toml") + ": no such file or directory"},
      {{"svc", "install", "-c", tree.conf}, 2, "-s is required"},
      {{"svc", "install", "-s", "x", "-c", tree.conf, "-a", "u"}, 2, "-a requires -p"},
      {{"svc"}, 2, "subcommand"},
      {{}, 2, "subcommand"},
      {{"makeclientcert", "-c", tree.db, "-o", tree.data}, 2, "-u is required"},
      {{"serve"}, 2, "-c is required"},
  };
  for (const auto& c : cases) {
    ProgramRun run = tree.run(kMarlod, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << ::testing::PrintToString(c.args) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
  // None of the cases may leave a unit behind. The next check covers "../evil", which would have
  // put its file outside the units folder.
  EXPECT_TRUE(std::filesystem::is_empty(tree.units));
  EXPECT_FALSE(std::filesystem::exists(tree.tmp / "evil.service"));
}

TEST(Marlod, MakeClientCertIssuesAClientCertificateFromTheAuthority) {
  StandinTree tree;
  // The authority made by -i has to exist first, because makeclientcert signs with it and does not
  // create one.
  ASSERT_EQ(tree.run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf, "-i"}).exitCode, 0);
  ProgramRun run = tree.run(kMarlod, {"makeclientcert", "-c", tree.db, "-o", tree.data, "-u", "qv6"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  // The authority certificate is delivered next to the client files, so the output folder is
  // enough to verify the chain, as the check below does.
  EXPECT_EQ(readFile(tree.data + "/ca.crt"), readFile(tree.db + "/ca.crt"));
  EXPECT_EQ(modeOf(tree.data + "/qv6.key"), 0600u);
  EXPECT_EQ(verifyAgainst(tree.data + "/qv6.crt", tree.data + "/ca.crt", X509_PURPOSE_SSL_CLIENT), "");
  auto pair = standin::loadCertPair(tree.data + "/qv6.crt", tree.data + "/qv6.key");
  ASSERT_TRUE(pair) << pair.error().text();
  // The value of -u serves twice: as the common name in the certificate and as the base name of
  // qv6.crt and qv6.key.
  EXPECT_EQ(standin::commonNameOf(pair->cert.get()), "qv6");
  // A client certificate is no server certificate and no authority.
  EXPECT_NE(verifyAgainst(tree.data + "/qv6.crt", tree.data + "/ca.crt", X509_PURPOSE_SSL_SERVER), "");
  EXPECT_EQ(X509_check_ca(pair->cert.get()), 0);
}

TEST(Marlod, MakeClientCertFailsClearly) {
  StandinTree tree;
  // No authority exists yet, which the first case needs. The second reports the user name under
  // the same conditions, so the name is checked before the authority is looked for; "../qv6" would
  // otherwise lead out of the output folder.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"makeclientcert", "-c", tree.db, "-o", tree.data, "-u", "qv6"},
       "marlod: makeclientcert: no certificate authority in " + tree.db + ": open " + tree.db +
           "/ca.crt: no such file or directory"},
      {{"makeclientcert", "-c", tree.db, "-o", tree.data, "-u", "../qv6"}, "invalid user name"},
  };
  for (const auto& c : cases) {
    ProgramRun run = tree.run(kMarlod, c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  // With an authority now in place, the missing output folder is the one remaining cause of
  // failure.
  ASSERT_EQ(tree.run(kMarlod, {"svc", "install", "-s", "qv6-marlodb", "-c", tree.conf, "-i"}).exitCode, 0);
  ProgramRun run = tree.run(kMarlod, {"makeclientcert", "-c", tree.db, "-o", tree.tmp / "none", "-u", "qv6"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("output folder " + (tree.tmp / "none") + " does not exist"));
  // The folder used by the earlier cases must hold no certificate either.
  EXPECT_FALSE(std::filesystem::exists(tree.data + "/qv6.crt"));
}

}  // namespace
}  // namespace qv6::testing
