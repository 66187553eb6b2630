/*
 * Builds a manifest from a small tree on disk, writes it as JSON and parses it back, then feeds
 * the parser documents it has to refuse. The first test holds the built and the reparsed manifest
 * against one expected value, so building, writing and parsing must agree on paths, order, modes
 * and digests. The second first proves that its document template parses, so a refusal comes from
 * the change a row makes.
 */
#include "archive/payload_manifest.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

TEST(PayloadManifest, BuildListsTheTreeWithDigestsAndRoundTrips) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir / "data/linux_amd64/roots/admin");
  writeFile(dir / "data/linux_amd64/marlod", "program");
  ::chmod((dir / "data/linux_amd64/marlod").c_str(), 0755);
  writeFile(dir / "data/linux_amd64/roots/admin/index.html", "<html>");
  ::chmod((dir / "data/linux_amd64/roots/admin/index.html").c_str(), 0644);
  // As the packer lists them: folders too, "data" outside the tree.
  const std::vector<std::string> names = {"data", "data/linux_amd64", "data/linux_amd64/roots/",
                                          "data/linux_amd64/roots/admin", "data/linux_amd64/roots/admin/index.html",
                                          "data/linux_amd64/marlod"};
  auto manifest = buildPayloadManifest(dir.path(), names, "6.2.60");
  ASSERT_TRUE(manifest) << manifest.error().text();
  // The paths lose their "data/linux_amd64" prefix, "data" and the top of the tree give no folder
  // entry, and "roots/" loses its slash. marlod comes first although it was named last.
  const PayloadManifest expected{
      .version = "6.2.60",
      .folders = {"roots", "roots/admin"},
      .files = {{.path = "marlod", .size = 7, .mode = 0755, .sha256 = sha256Hex("program")},
                {.path = "roots/admin/index.html", .size = 6, .mode = 0644, .sha256 = sha256Hex("<html>")}}};
  EXPECT_EQ(*manifest, expected);
  // The expected digests above come from sha256Hex itself, so a wrong hash would match on both
  // sides. This fixed digest of "abc" would expose it.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string text = manifestToJson(*manifest);
  // Pins the member order and the mode as octal text, which a round trip alone would not notice
  // changing.
  EXPECT_TRUE(text.starts_with(R"({"format":1,"version":"6.2.60","folders":["roots","roots/admin"],"files":[{"path":"marlod","size":7,"mode":"0755","sha256":")"))
      << text;
  auto back = parsePayloadManifest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, expected);

  auto missing = buildPayloadManifest(dir.path(), {"data/linux_amd64/gone"}, "1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("data/linux_amd64/gone"), std::string::npos);
}

TEST(PayloadManifest, ParserRefusesWhatItDoesNotKnow) {
  const std::string digest(64, 'a');
  const std::string file = R"({"path":"marlod","size":1,"mode":"0755","sha256":")" + digest + R"("})";
  // Rows can replace the head or the files, but the folder list is fixed here, so the row without
  // one spells out its whole document.
  auto doc = [&](const std::string& files, const std::string& head = R"("format":1,"version":"6.2.60")") {
    return "{" + head + R"(,"folders":["roots"],"files":[)" + files + "]}";
  };
  ASSERT_TRUE(parsePayloadManifest(doc(file)));
  struct Row {
    std::string text;
    const char* defect;
  };
  // "roots/../../x" starts inside the tree but climbs above it, and "10000" read as octal is one
  // past 07777.
  const Row rows[] = {
      {"not json", "not a JSON object"},
      {"[]", "not a JSON object"},
      {doc(file, R"("format":2,"version":"6.2.60")"), "unknown format"},
      {doc(file, R"("version":"6.2.60")"), "unknown format"},
      {doc(file, R"("format":1)"), "no version"},
      {R"({"format":1,"version":"1","files":[]})", "no folder list"},
      {doc(R"({"path":"/etc/passwd","size":1,"mode":"0644","sha256":")" + digest + R"("})"), "bad file path"},
      {doc(R"({"path":"roots/../../x","size":1,"mode":"0644","sha256":")" + digest + R"("})"), "bad file path"},
      {doc(R"({"path":"x","size":-1,"mode":"0644","sha256":")" + digest + R"("})"), "bad size of x"},
      {doc(R"({"path":"x","size":1,"mode":"10000","sha256":")" + digest + R"("})"), "bad mode of x"},
      {doc(R"({"path":"x","size":1,"mode":"0644","sha256":"ABC"})"), "bad sha256 of x"},
  };
  for (const Row& row : rows) {
    auto parsed = parsePayloadManifest(row.text);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_EQ(parsed.error().text(), std::string("payload manifest: ") + row.defect) << row.text;
  }
}

}  // namespace
}  // namespace qv6
