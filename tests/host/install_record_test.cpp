/*
 * Exercises the installation record as a file and as JSON text. One sample record is written, read
 * back, updated and removed in a temporary folder; links and a FIFO are then put where the file or
 * its folder should be, and edited copies of the JSON go to the parser. Writing and removing
 * return an error that is false on success, while reading returns a result whose value may be
 * empty, so the checks have opposite senses.
 */
#include "host/install_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv6 {
namespace {

using testing::ScopedTempDir;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// updatedAt and the previous installation are left unset and appear as null in the JSON, which the
// parser rows rely on when they replace those texts. Changing a value here can also break the
// expected beginning of the file and the replacements.
InstallRecord sample() {
  return {.version = "6.2.60",
          .installedAt = "2026-12-16T13:58:01Z",
          .setupMode = "browser",
          .setupAddress = "https://host:6443/init/setup?ssc=1234-ABCD",
          .setupProgramSha256 = std::string(64, 'a'),
          .webrestUnitSha256 = std::string(64, 'b'),
          .folders = {"bin", "data", "data/roots"},
          .files = {{.path = "bin/marlod", .size = 1, .mode = 0755, .sha256 = std::string(64, 'c')}}};
}

TEST(InstallRecord, WrittenAtomicallyPrivateAndReadBack) {
  ScopedTempDir dir;
  const std::string state = dir / "qv6-setup";
  // Two levels are tested: the outer result says that reading worked, the inner value that there
  // is no record. A missing state folder is therefore an ordinary answer and not an error.
  auto none = readInstallRecord(state);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  ASSERT_FALSE(writeInstallRecord(sample(), state));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask 07777 removes the file type but keeps the setuid, setgid and sticky bits, so an
  // unexpected one of those would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((state + "/installation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);  // no temporary left
  const std::string text = readFile(state + "/installation.json");
  EXPECT_TRUE(text.starts_with("{\n  \"format\": 1,\n  \"version\": \"6.2.60\",")) << text;

  auto back = readInstallRecord(state);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, sample());

  // Writes over an existing record, which must be replaced as a whole; the comparison covers all
  // that the record's equality looks at, not just the new time.
  InstallRecord updated = sample();
  updated.updatedAt = "2026-12-17T08:00:00Z";
  ASSERT_FALSE(writeInstallRecord(updated, state));
  EXPECT_EQ(**readInstallRecord(state), updated);

  ASSERT_FALSE(removeInstallRecord(state));
  EXPECT_FALSE(*readInstallRecord(state));
  // Removing a record that is already gone counts as success, so the removal can be repeated.
  EXPECT_FALSE(removeInstallRecord(state));
}

TEST(InstallRecord, NothingButARegularFileIsReadOrWrittenThrough) {
  ScopedTempDir dir;
  const std::string state = dir / "state";
  fs::create_directory(state);
  writeFile(dir / "elsewhere.json", "{}");
  fs::create_symlink(dir / "elsewhere.json", state + "/installation.json");
  auto linked = readInstallRecord(state);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "open " + state + "/installation.json: too many levels of symbolic links");
  // True means an error here: the write must be refused. The target keeping its "{}" then shows
  // that nothing went through the link before the refusal.
  EXPECT_TRUE(writeInstallRecord(sample(), state));
  EXPECT_EQ(readFile(dir / "elsewhere.json"), "{}");

  // Removes the link itself and not its target, which frees the name for the FIFO.
  fs::remove(state + "/installation.json");
  ASSERT_EQ(::mkfifo((state + "/installation.json").c_str(), 0600), 0);
  auto fifo = readInstallRecord(state);  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos) << fifo.error().text();

  // A link in place of the state folder is not entered.
  fs::create_directory(dir / "other");
  fs::create_symlink(dir / "other", dir / "linked-state");
  EXPECT_TRUE(writeInstallRecord(sample(), dir / "linked-state"));
  // The returned error alone would not show whether a file had already been created behind the
  // link; the empty folder does.
  EXPECT_TRUE(fs::is_empty(dir / "other"));
}

TEST(InstallRecord, ParserRefusesWhatItDoesNotKnow) {
  const std::string good = installRecordToJson(sample());
  ASSERT_TRUE(parseInstallRecord(good));
  // Works on a fresh copy of the good text, so each row differs from it in one place. The check on
  // the search result matters: if the sample or the JSON layout changes, a row must not silently
  // test the wrong text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Row {
    std::string text;
    const char* defect;
  };
  // Each row has one defect, so the message shows which rule refused it. The digest with "zzzz"
  // keeps its 64 characters and fails for not being hexadecimal, not for its length. The last row
  // puts an absolute path into the previous manifest, which must meet the same path rule as the
  // current files, with "previous: " in front of the message.
  const Row rows[] = {
      {"", "not a JSON object"},
      {replaced("\"format\": 1", "\"format\": 2"), "unknown format"},
      {replaced("\"version\": \"6.2.60\",", ""), "no version"},
      {replaced("\"updated_at\": null,", ""), "no updated_at"},
      {replaced("\"mode\": \"browser\"", "\"mode\": \"ftp\""), "unknown setup mode"},
      {replaced("\"setup_program_sha256\": \"aaaa", "\"setup_program_sha256\": \"zzzz"), "bad setup_program_sha256"},
      {replaced("\"bin/marlod\"", "\"../marlod\""), "bad file path"},
      {replaced("\"0755\"", "\"0x755\""), "bad mode of bin/marlod"},
      {replaced("\"previous\": null", "\"previous\": {\"version\": \"6.2.59\"}"), "bad previous"},
      {replaced("\"previous\": null",
                "\"previous\": {\"version\": null, \"kept_at\": \"t\", \"manifest\": {\"files\": [{\"path\": "
                "\"/etc/passwd\", \"size\": 1, \"mode\": \"0644\", \"sha256\": \"" + std::string(64, 'a') + "\"}]}}"),
       "previous: bad file path"},
  };
  for (const Row& row : rows) {
    auto parsed = parseInstallRecord(row.text);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_EQ(parsed.error().text(), std::string("installation record: ") + row.defect);
  }
}

}  // namespace
}  // namespace qv6
