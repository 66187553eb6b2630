// The signing key a host trusts, across releases: the first installation
// pins the key of its program; a program signed with another key is refused
// before anything changes, unless it carries rotation statements from the
// pinned key or the operator names its fingerprint with --trust-key; a
// revoked key is refused even then.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/host.h"
#include "e2e/manifest.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string makeKey(const Host& host, const std::string& name) {
  const std::string path = host.sandbox().root() + "/keys/" + name + ".pem";
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_EQ(runPlain({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", path}).status, 0);
  return path;
}

// A rotation file of the statements `qv6-rotate` prints for each pair.
std::string rotations(const Host& host, const std::string& name,
                      const std::vector<std::vector<std::string>>& statements) {
  std::string text;
  for (const auto& args : statements) {
    std::vector<std::string> argv = {QV6_ROTATE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runPlain(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    text += r.out;
  }
  const std::string path = host.sandbox().root() + "/keys/" + name + ".rotations";
  std::ofstream(path) << text;
  return path;
}

std::string signingKeyOf(const std::string& program) {
  return Json::parse(runPlain({program, "version", "--json"}).out).at("signing_key").get<std::string>();
}

struct KeyTrustEndToEnd : ::testing::Test {
  Host host;

  RunResult install(const std::string& program, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {program, "install"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return host.sandbox().run(argv, {.env = {{"NO_COLOR", "1"}}});
  }
  std::string pinned() {
    return Json::parse(host.setup({"status", "--json"}).out).at("signing_key").get<std::string>();
  }
};

TEST_F(KeyTrustEndToEnd, AnotherKeyNeedsARotationFromThePinnedKeyOrTheOperatorsWord) {
  if (std::string(QV6_SIGNING_KEY_FILE).empty()) GTEST_SKIP() << "an unsigned build cannot sign other programs";
  const std::string keyA = QV6_SIGNING_KEY_FILE;
  const std::string keyB = makeKey(host, "b");
  const std::string programA = packRelease(host, "a", {});
  const std::string programB = packRelease(host, "b", {.signingKey = keyB});
  // Signed elsewhere: an unsigned build given B's public half carries the
  // statements as well.
  const std::string programBRotated = packRelease(
      host, "b-rotated",
      {.signingKey = keyB, .rotations = rotations(host, "a-b", {{keyA, keyB}}), .signedElsewhere = true});
  const std::string programBRevoking = packRelease(
      host, "b-revoking", {.signingKey = keyB, .rotations = rotations(host, "a-b-revoke", {{keyA, keyB, "--revoke-old"}})});
  const std::string fpA = signingKeyOf(programA);
  const std::string fpB = signingKeyOf(programB);
  ASSERT_NE(fpA, fpB);

  // The first installation pins its key.
  ASSERT_EQ(install(programA).status, 0);
  EXPECT_EQ(pinned(), fpA);

  // Refused before anything changes: another key, a wrong --trust-key.
  const HostManifest before = persistentManifest(host);
  const std::string record = readText(host.host("/var/lib/qv6-setup/installation.json"));
  const struct {
    std::vector<std::string> extra;
    std::string line;
  } refusals[] = {
      {{}, ":: This setup program is signed with key " + fpB + ", but this host trusts key " + fpA +
               ", setup cannot continue"},
      {{"--trust-key", fpA}, ":: --trust-key " + fpA + " is not the key of this setup program (" + fpB +
                                 "), setup cannot continue"},
  };
  for (const auto& refusal : refusals) {
    RunResult r = install(programB, refusal.extra);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(refusal.line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(persistentManifest(host), before);
    EXPECT_EQ(readText(host.host("/var/lib/qv6-setup/installation.json")), record);
  }

  // A rotation statement signed by the pinned key moves the pin.
  RunResult rotated = install(programBRotated);
  ASSERT_EQ(rotated.status, 0) << rotated.out;
  EXPECT_EQ(pinned(), fpB);
  EXPECT_NE(host.log().find("Signing key rotated from " + fpA + " to " + fpB), std::string::npos);

  // The old key is no longer trusted, but the operator may name it.
  EXPECT_EQ(install(programA).status, 1);
  RunResult trusted = install(programA, {"--trust-key", fpA});
  ASSERT_EQ(trusted.status, 0) << trusted.out;
  EXPECT_EQ(pinned(), fpA);

  // A rotation that revokes the old key: the old key is refused even with
  // --trust-key from then on.
  ASSERT_EQ(install(programBRevoking).status, 0);
  EXPECT_EQ(pinned(), fpB);
  RunResult revoked = install(programA, {"--trust-key", fpA});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_NE(revoked.out.find("signed with key " + fpA + ", which was revoked on this host"), std::string::npos)
      << revoked.out;
  EXPECT_EQ(pinned(), fpB);
}

TEST_F(KeyTrustEndToEnd, ARecordWithoutAKeyIsPinnedByTheNextRun) {
  ASSERT_EQ(host.setup({"install"}).status, 0);
  const std::string path = host.host("/var/lib/qv6-setup/installation.json");
  Json record = Json::parse(readText(path));
  const std::string key = record.at("signing_key").get<std::string>();
  record.erase("signing_key");
  record.erase("revoked_keys");
  std::ofstream(path) << record.dump(2);

  EXPECT_EQ(Json::parse(host.setup({"status", "--json"}).out).at("signing_key"), nullptr);
  ASSERT_EQ(host.setup({"install"}).status, 0);
  EXPECT_EQ(Json::parse(host.setup({"status", "--json"}).out).at("signing_key"), key);
  EXPECT_NE(host.log().find("Pinning the signing key " + key + ": the installation record names none"),
            std::string::npos);
}

// A changed /usr/bin/qv6-setup may not remove the installation; a verified
// program of the pinned key may.
TEST_F(KeyTrustEndToEnd, AChangedInstalledCopyDoesNotRemove) {
  ASSERT_EQ(host.setup({"install"}).status, 0);
  std::ofstream(host.host("/usr/bin/qv6-setup"), std::ios::app) << "changed";
  const HostManifest before = persistentManifest(host);
  RunResult changed = host.sandbox().run({"/usr/bin/qv6-setup", "uninstall", "--silent"}, {.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.out.find(":: This setup program is not the one installed (SHA-256 "), std::string::npos)
      << changed.out;
  EXPECT_EQ(persistentManifest(host), before);
  RunResult verified = host.setup({"uninstall", "--silent"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_FALSE(fs::exists(host.host("/opt/Tellurix/ServerV6")));
}

}  // namespace
}  // namespace qv6::e2e
