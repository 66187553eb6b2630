// The qv6-webrest stand-in: hand-over text, initialisation, database tasks,
// and its HTTPS server on loopback.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standins/secrets.h"
#include "standins/standin_tree.h"
#include "standins/tls_link.h"

namespace qv6::testing {
namespace {

using ::testing::HasSubstr;

std::string localHostName() {
  // The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it had to be cut off.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(Webrest, GensscPrintsTheHandOverTextAndStoresTheCodeHashed) {
  StandinTree tree;
  std::string exe = tree.install(kWebrest);
  ProgramRun first = tree.run(exe, {"genssc"});
  ASSERT_EQ(first.exitCode, 0) << first.err;

  std::smatch m;
  // The code is 24 characters from the base32 alphabet; at five bits each they can carry 120 bits.
  std::regex address("https://" + localHostName() + ":6443/init/setup\\?ssc=([A-Z2-7]{24})\n");
  ASSERT_TRUE(std::regex_search(first.out, m, address)) << first.out;
  // The code is copied because m merely points into first.out and is overwritten by the second
  // search.
  std::string code = m[1];
  // Two line ends and no third mean that the text closes with exactly one blank line.
  EXPECT_TRUE(first.out.ends_with("\n\n") && !first.out.ends_with("\n\n\n")) << first.out;
  // The file holds the hash and a line end, so the code itself can be read from the printed text
  // but not from the disk.
  EXPECT_EQ(readFile(tree.data + "/webrest/ssc.sha256"), standin::sha256Hex(code) + "\n");
  EXPECT_EQ(modeOf(tree.data + "/webrest/ssc.sha256"), 0600u);
  EXPECT_EQ(modeOf(tree.data + "/webrest"), 0700u);

  ProgramRun second = tree.run(exe, {"genssc"});
  ASSERT_TRUE(std::regex_search(second.out, m, address));
  EXPECT_NE(m[1], code);
  // A second call replaces the stored hash, which leaves the first code without a match.
  EXPECT_EQ(readFile(tree.data + "/webrest/ssc.sha256"), standin::sha256Hex(m[1].str()) + "\n");
}

TEST(Webrest, InitFromBackup) {
  StandinTree tree;
  std::string exe = tree.install(kWebrest);
  writeFile(tree.tmp / "backup.qvb", "backup");
  // Builds a complete command line in which just the backup path varies. The password contains a
  // double quote, so it also exercises escaping and hashing.
  auto args = [&](const std::string& bakfile) {
    return std::vector<std::string>{"initfrombak", "--bakfile", bakfile, "--nodename", "node-1", "--saname",
                                    "root",        "--sapass",  "s3cr\"t", "--saemail", "root@example.org"};
  };
  // A missing file and a folder in place of a file are bad values and give status 1; leaving out
  // the other options is a usage error and gives 2.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } failures[] = {
      {args(tree.tmp / "missing.qvb"), 1,
       "qv6-webrest: initfrombak: backup file: stat " + (tree.tmp / "missing.qvb") + ": no such file or directory"},
      {args(tree.tmp.path()), 1, "is not a regular file"},
      {{"initfrombak", "--bakfile", tree.tmp / "backup.qvb"}, 2, "is required"},
  };
  for (const auto& c : failures) {
    ProgramRun run = tree.run(exe, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  // This has to be checked before the successful run below, which creates the record.
  EXPECT_FALSE(std::filesystem::exists(tree.data + "/webrest/init.json"));

  ProgramRun run = tree.run(exe, args(tree.tmp / "backup.qvb"));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string record = readFile(tree.data + "/webrest/init.json");
  EXPECT_EQ(modeOf(tree.data + "/webrest/init.json"), 0600u);
  // The explicit std::string wrappers give the braced list a single element type, which the loop
  // needs to deduce it.
  for (const std::string& part : {"\"bakfile\":\"" + (tree.tmp / "backup.qvb") + "\"", std::string("\"nodename\":\"node-1\""),
                                  std::string("\"saname\":\"root\""), std::string("\"saemail\":\"root@example.org\"")}) {
    EXPECT_THAT(record, HasSubstr(part));
  }
  // The search uses the part before the quote, so it would find the password whether or not the
  // record had escaped it.
  EXPECT_THAT(record, ::testing::Not(HasSubstr("s3cr")));
  std::string hash = record.substr(record.find("pbkdf2-sha256$"));
  EXPECT_TRUE(standin::verifyPassword("s3cr\"t", hash.substr(0, hash.find('"'))));
}

TEST(Webrest, DbcmdUnderTestControlContactsTheDatabaseOnlyWhenAsked) {
  StandinTree tree;
  std::string exe = tree.install(kWebrest);
  std::filesystem::remove(tree.conf);  // not even read
  // Success with the configuration gone shows that the command does no database work by default;
  // without --all it is a usage error.
  EXPECT_EQ(tree.run(exe, {"dbcmd", "--all"}).exitCode, 0);
  EXPECT_EQ(tree.run(exe, {"dbcmd"}).exitCode, 2);

  // This file switches the database contact on. The same command then opens the configuration and
  // fails because it was removed above.
  tree.control("qv6-webrest.dbcmd.connect");
  ProgramRun run = tree.run(exe, {"dbcmd", "--all"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("qv6-webrest: dbcmd: open " + tree.conf + ": no such file or directory"));
}

// marlod serve and dbcmd --all over loopback: mutual TLS with the material
// of svc install -i and makeclientcert.
TEST(Webrest, DbcmdPingsTheRunningDatabase) {
  StandinTree tree;
  std::string exe = tree.install(kWebrest);
  tree.installDatabase();
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The actual port is
  // known only from the listening line.
  tree.setDatabaseAddress("127.0.0.1:0");
  tree.control("qv6-webrest.dbcmd.connect");

  Program marlod(kMarlod, {"serve", "-c", tree.conf}, tree.options());
  ASSERT_TRUE(marlod.waitForErr("marlod: listening on 127.0.0.1:")) << marlod.err();
  std::smatch m;
  // The log is copied into a named string because m points into it and is read again at the end of
  // the test.
  std::string err = marlod.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)")));
  // dbcmd finds the database through this same file, so the real port must be written before it
  // runs.
  tree.setDatabaseAddress(m[1]);  // the file still names port 0 until here

  ProgramRun ok = tree.run(exe, {"dbcmd", "--all"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;

  // Without the client certificate the database refuses the connection.
  std::filesystem::rename(tree.data + "/qv6.key", tree.tmp / "qv6.key");
  EXPECT_EQ(tree.run(exe, {"dbcmd", "--all"}).exitCode, 1);
  std::filesystem::rename(tree.tmp / "qv6.key", tree.data + "/qv6.key");

  // SIGTERM is an orderly stop: the process ends with status 0 and a last message, not as killed
  // by a signal.
  marlod.signal(SIGTERM);
  auto end = marlod.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr("marlod: SIGTERM received, stopping"));

  // Nothing listens on the port any more, so the same command now reports the refused connection
  // with the address it tried.
  ProgramRun down = tree.run(exe, {"dbcmd", "--all"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_THAT(down.err, HasSubstr("does not answer: connect " + m[1].str() + ": connection refused"));
}

// The status tells how far a request came: 0 if the context or the TCP connection failed, -1 if
// the handshake or reading failed, with the error in text, and otherwise the HTTP status with the
// full answer.
struct HttpAnswer {
  int status = 0;
  std::string text;
};

HttpAnswer httpsGet(const std::string& address, const std::string& caPath, const std::string& target) {
  auto ctx = standin::makeClientContext(caPath);
  auto fd = standin::connectTcp(address, 5000);
  if (!ctx || !fd) return {};
  // The socket is moved into the session, so fd must not be used after this line.
  auto session = standin::startClientSession(ctx->get(), std::move(*fd), "127.0.0.1");
  if (!session) return {-1, session.error().text()};
  (void)standin::writeTls(session->ssl.get(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading stops at the end marker, so it does not depend on the server closing the connection; 1
  // << 20 limits the answer to 1,048,576 bytes.
  auto text = standin::readUntil(session->ssl.get(), "</html>\n", 1 << 20);  // every page ends so
  if (!text) return {-1, text.error().text()};
  // "HTTP/1.1 " is nine characters long, so the three digits at offset 9 are the status: "HTTP/1.1
  // 200 OK" gives 200.
  return {std::stoi(text->substr(9, 3)), *text};
}

TEST(Webrest, ServeAnswersTheSetupAddressOverHttps) {
  StandinTree tree;
  std::string exe = tree.install(kWebrest);
  ProgramRun gen = tree.run(exe, {"genssc"});
  // Skips the four characters of "ssc=" and takes the 24 of the code. It must be generated before
  // the requests below can be accepted.
  std::string code = gen.out.substr(gen.out.find("ssc=") + 4, 24);

  ProgramOptions options = tree.options();
  options.env.emplace_back("QV6_STANDIN_WEBREST_LISTEN", "127.0.0.1:0");
  Program serve(exe, {"serve"}, options);
  ASSERT_TRUE(serve.waitForErr("qv6-webrest: listening on 127.0.0.1:")) << serve.err();
  std::string err = serve.err();
  // The address with the port chosen by the system is cut from the log, from the IP address up to
  // the line end.
  std::string address = err.substr(err.find("127.0.0.1:"));
  address = address.substr(0, address.find('\n'));
  // The server's own certificate serves as the trust anchor for the client, which also checks it
  // against 127.0.0.1.
  std::string ca = tree.data + "/webrest/https.crt";

  // The code must be found behind another parameter too. A well-formed but wrong code and a
  // missing one both give 403, while 404 is kept for unknown paths.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/init/setup?ssc=" + code, 200},
      {"/init/setup?x=1&ssc=" + code, 200},
      {"/init/setup?ssc=AAAAAAAAAAAAAAAAAAAAAAAA", 403},
      {"/init/setup", 403},
      {"/", 200},
      {"/nowhere", 404},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = httpsGet(address, ca, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << "\n" << answer.text;
    // Error pages must be HTML as well, since httpsGet reads up to the closing html tag.
    EXPECT_THAT(answer.text, HasSubstr("<html")) << c.target;
  }
  // The code never reaches the server's log.
  EXPECT_THAT(serve.err(), ::testing::Not(HasSubstr(code)));

  serve.signal(SIGTERM);
  auto end = serve.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0) << end->err;
}

// A program carrying "qv6-standin-exit-after=1" listens, answers and then
// ends by itself with status 1; a stop that comes first ends it as always.
TEST(Webrest, ServeWithAnExitAfterTrailerDiesOnItsOwn) {
  // A valid trailer lets the server listen and then end by its timer or by a signal. A value such
  // as "soon" is refused before listening, with status 1 and the accepted range in the message.
  const struct {
    std::string trailer;
    bool listens;
    bool stopFirst;
    int exitCode;
    std::string lastWords;
  } cases[] = {
      {"\nqv6-standin-version=6.2.63\nqv6-standin-exit-after=1\n", true, false, 1,
       "qv6-webrest: exiting after 1 s (qv6-standin-exit-after)"},
      {"\nqv6-standin-exit-after=30\n", true, true, 0, "qv6-webrest: SIGTERM received, stopping"},
      {"\nqv6-standin-exit-after=soon\n", false, false, 1,
       "qv6-webrest: serve: qv6-standin-exit-after=soon: not a whole number of seconds from 1 to 86400"},
  };
  for (const auto& c : cases) {
    StandinTree tree;
    std::string exe = tree.install(kWebrest);
    // Append mode keeps the program intact and adds the trailer behind it. The temporary stream
    // closes at the end of this statement, which matters because Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(exe, std::ios::app | std::ios::binary) << c.trailer;
    ProgramOptions options = tree.options();
    options.env.emplace_back("QV6_STANDIN_WEBREST_LISTEN", "127.0.0.1:0");
    Program serve(exe, {"serve"}, options);
    // The refused trailer never produces a listening line, so waiting for one would fail that
    // case.
    if (c.listens) {
      ASSERT_TRUE(serve.waitForErr("qv6-webrest: listening on 127.0.0.1:")) << serve.err();
      std::string err = serve.err();
      std::string address = err.substr(err.find("127.0.0.1:"));
      address = address.substr(0, address.find('\n'));
      EXPECT_EQ(httpsGet(address, tree.data + "/webrest/https.crt", "/").status, 200) << c.trailer;
    }
    if (c.stopFirst) serve.signal(SIGTERM);
    // Ten seconds is well above the 1 s timer and well below the 30 s one, so an ignored SIGTERM
    // fails here instead of being hidden by the timer.
    auto end = serve.wait(std::chrono::seconds(10));
    ASSERT_TRUE(end) << c.trailer;
    EXPECT_EQ(end->exitCode, c.exitCode) << end->err;
    EXPECT_THAT(end->err, HasSubstr(c.lastWords));
  }
}

}  // namespace
}  // namespace qv6::testing
