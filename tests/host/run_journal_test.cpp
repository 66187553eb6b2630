/*
 * Takes journals through writeJournal and readJournal, then plants damaged files and other kinds
 * of objects at the journal's path to see how both sides react. A readable journal must come back
 * equal to what was written. Damaged content in a regular file is refused by the reader but
 * replaced by the writer, while a link, folder or FIFO is refused by both. As with the history, a
 * read has two levels: an error, or success with an optional that is empty when there is no
 * journal.
 */
#include "host/run_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "files/json_text.h"
#include "support/temp_dir.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// An update under way that also remembers an earlier failed run, so both optional parts are
// filled. The quotes in the step make the writer escape them. The damage tests also use its
// formatted text as their complete, valid journal.
Journal maintenanceInProgress() {
  return Journal{.version = "6.2.60",
                 .run = JournalRun{.kind = RunKind::Update,
                                   .step = "Stopping the \"MarloDB\" system service",
                                   .startedAt = "2026-12-16T13:58:01Z",
                                   .activeWorkers = {"qv6-wrk-a.service", "qv6-wrk-b.service"}},
                 .lastRun = JournalLastRun{.kind = RunKind::Update,
                                           .result = "failure",
                                           .step = "Copying new files and directories",
                                           .finishedAt = "2026-12-16T13:50:12Z"},
                 .stoppedWorkers = {"qv6-wrk-a.service", "qv6-wrk-b.service"}};
}

// Every kind and both optional parts survive the file; the text is the
// documented shape with "format" first.
TEST(RunJournalTest, WhatIsWrittenIsReadBack) {
  ScopedTempDir dir;
  // The folder does not exist yet; the first write has to create it, and its mode is checked
  // below.
  const std::string folder = dir / "state";
  // The second journal has neither a current nor a last run, which covers both parts being absent.
  std::vector<Journal> journals = {maintenanceInProgress(), Journal{.version = "6.2.60"}};
  // Update is missing from this list because maintenanceInProgress already covers it.
  for (RunKind kind : {RunKind::NewInstallation, RunKind::Repair, RunKind::Removal, RunKind::Rollback}) {
    Journal j{.version = "6.2.60", .run = JournalRun{.kind = kind, .step = "a \\ step\n", .startedAt = "t"}};
    if (kind == RunKind::Repair) {
      j.run->activeWorkers = {};
      // The inode 1 << 40 is 1099511627776, too large for 32 bits, so it would come back changed
      // if any step narrowed it. These entries need no sorting: "data/roots" stands before
      // "bin/marlod" and is read back in that order.
      j.run->exchange = JournalExchange{
          .entries = {{.path = "data/roots", .inode = 1ULL << 40}, {.path = "bin/marlod", .inode = 12}},
          .at = "bin/marlod"};
      j.run->rollback = JournalRollback{.from = "6.2.60", .to = "6.2.61",
                                        .snapshot = {{.path = "data/db", .inode = 5678}},
                                        .restoring = true, .reason = "Unable to start service qv6-webrest: boom"};
    }
    // The reader refuses a new installation without its root snapshot, so one must be set here.
    // The mount point flag is true for Rollback and false for NewInstallation, so both values make
    // the round trip. The entries have to be in ascending order, or the reader rejects them.
    if (kind == RunKind::NewInstallation || kind == RunKind::Rollback) {
      j.run->rootBefore = RootSnapshot{.existed = true, .folder = true, .mountPoint = kind == RunKind::Rollback,
                                       // A name is bytes: Latin-1 is no UTF-8, and comes back as it was.
                                       .entries = {"data", "data/caf\xe9.txt", "data/notes \"1\".txt"}};
    }
    journals.push_back(j);
  }
  // The journals go to the same folder one after another, so from the second on each write also
  // replaces an existing file.
  for (const Journal& journal : journals) {
    ASSERT_FALSE(writeJournal(folder, journal));
    auto read = readJournal(folder);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, journal) << formatJournal(journal);
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask 07777 strips the file type and keeps the permission bits together with setuid, setgid
  // and sticky, so an extra special bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder + "/journal.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "journal.json") << "no temporary file is left";
  // Every journal is JSON that any reader takes: a file name that is no UTF-8 included.
  for (const Journal& journal : journals) EXPECT_TRUE(isValidUtf8(formatJournal(journal)));
}

// A journal written before the last run's step and the stopped workers
// were kept is read with neither.
TEST(RunJournalTest, AnOlderJournalReadsWithoutStepOrStoppedWorkers) {
  // The last run has no "step" and the journal no "stopped_workers". Both are read as empty and
  // not refused.
  auto journal = parseJournal(R"({"format": 1, "version": "6.2.60", "run": null, "last_run": {"kind": "update", )"
                              R"("result": "success", "finished_at": "2026-12-16T13:50:12Z"}})");
  ASSERT_TRUE(journal) << journal.error().text();
  ASSERT_TRUE(journal->lastRun);
  EXPECT_EQ(journal->lastRun->step, "");
  EXPECT_TRUE(journal->stoppedWorkers.empty());
  // Leaving the list out is accepted, but a list that is there must hold texts: the number 1 makes
  // the whole journal invalid.
  EXPECT_FALSE(parseJournal(R"({"format": 1, "version": "6.2.60", "run": null, "last_run": null, )"
                            R"("stopped_workers": [1]})"));
}

TEST(RunJournalTest, NoFolderOrNoFileIsNoJournal) {
  ScopedTempDir dir;
  auto none = readJournal(dir / "missing");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  // Here the folder exists without a journal in it, which gives the same answer as a missing
  // folder.
  auto empty = readJournal(dir.path());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(*empty);
}

// Damaged journals are refused with the file's name and the reason; the
// reader never guesses, and the writer never writes through what is there.
TEST(RunJournalTest, DamagedJournalsAreRefused) {
  // Serves three purposes: cut short or extended it gives damaged input, and whole it is the text
  // expected after the writer has replaced a damaged file.
  const std::string full = formatJournal(maintenanceInProgress());
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string error;  // after "<path>" or "open <path>"
    bool writable;      // the writer replaces it (a damaged regular file) or refuses it
  };
  // Captures the content by value, because the returned function runs long after this call has
  // ended.
  auto text = [](std::string content) { return [content](const std::string& p) { writeFile(p, content); }; };
  // Offsets count bytes from 0. The text cut in "nu" is 44 bytes long, so its end is reported at
  // 44; the trailing "x" sits right behind the full text, at full.size(). Format 2 is refused by
  // its number although "version" is missing too, so the format is judged first. Entry paths must
  // stay below the root, which rules out both "../etc" and the absolute "/var".
  const Case cases[] = {
      {"empty", text(""), ": not a valid run journal: empty file", true},
      {"truncated", text(full.substr(0, 60)), ": not a valid run journal: unexpected end of JSON at offset 60", true},
      {"cut in a word", text("{\"format\": 1, \"version\": \"6.2.60\", \"run\": nu"),
       ": not a valid run journal: unexpected end of JSON at offset 44", true},
      {"unknown format", text("{\"format\": 2, \"anything\": true}"), ": unknown journal format 2", true},
      {"no format", text("{\"version\": \"6.2.60\", \"run\": null, \"last_run\": null}"),
       ": not a valid run journal: no \"format\" number", true},
      {"unknown kind", text("{\"format\": 1, \"version\": \"x\", \"run\": {\"kind\": \"upgrade\", \"step\": \"s\", "
                            "\"started_at\": \"t\"}, \"last_run\": null}"),
       ": not a valid run journal: unknown run kind \"upgrade\"", true},
      {"not an object", text("[1]"), ": not a valid run journal: not a JSON object", true},
      {"new installation without its root", text("{\"format\": 1, \"version\": \"x\", \"run\": {\"kind\": "
                                                  "\"new-installation\", \"step\": \"s\", \"started_at\": \"t\"}, "
                                                  "\"last_run\": null}"),
       ": not a valid run journal: a new installation without \"root_before\"", true},
      {"root entries out of order",
       text("{\"format\": 1, \"version\": \"x\", \"run\": {\"kind\": \"rollback\", \"step\": \"s\", "
            "\"started_at\": \"t\", \"root_before\": {\"existed\": true, \"folder\": true, \"mount_point\": "
            "false, \"entries\": [\"b\", \"a\"]}}, \"last_run\": null}"),
       ": not a valid run journal: \"entries\" out of order", true},
      {"exchange entry outside the root",
       text("{\"format\": 1, \"version\": \"x\", \"run\": {\"kind\": \"update\", \"step\": \"s\", "
            "\"started_at\": \"t\", \"active_workers\": [], \"exchange\": {\"entries\": [{\"path\": "
            "\"../etc\", \"inode\": 1}], \"at\": \"\"}}, \"last_run\": null}"),
       ": not a valid run journal: exchange entry \"../etc\" is not below the root", true},
      {"snapshot copy outside the root",
       text("{\"format\": 1, \"version\": \"x\", \"run\": {\"kind\": \"update\", \"step\": \"s\", "
            "\"started_at\": \"t\", \"active_workers\": [], \"rollback\": {\"from\": \"a\", \"to\": \"b\", "
            "\"snapshot\": [{\"path\": \"/var\", \"inode\": 1}], \"restoring\": false, \"reason\": \"\"}}, "
            "\"last_run\": null}"),
       ": not a valid run journal: rollback entry \"/var\" is not below the root", true},
      {"rollback of a new installation",
       text("{\"format\": 1, \"version\": \"x\", \"run\": {\"kind\": \"rollback\", \"step\": \"s\", "
            "\"started_at\": \"t\", \"root_before\": {\"existed\": true, \"folder\": true, \"mount_point\": "
            "false, \"entries\": []}, \"rollback\": {}}, \"last_run\": null}"),
       ": not a valid run journal: a rollback outside a maintenance", true},
      {"trailing text", text(full + "x"), ": not a valid run journal: syntax error while parsing value - invalid literal; expected end of input at offset " +
                                              std::to_string(full.size()), true},
      {"symlink", [](const std::string& p) { fs::create_symlink("elsewhere", p); },
       ": too many levels of symbolic links", false},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, ": not a regular file", false},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so nothing planted or written earlier can affect the next one.
    ScopedTempDir dir;
    const std::string path = dir / "journal.json";
    c.plant(path);
    auto read = readJournal(dir.path());
    ASSERT_FALSE(read);
    // Errors about the content start with the path, and errors from opening it start with "open "
    // and the path. In this table that split coincides with whether the writer may replace the
    // object.
    const std::string prefix = c.writable ? path : "open " + path;
    EXPECT_EQ(read.error().text(), prefix + c.error);
    Error written = writeJournal(dir.path(), maintenanceInProgress());
    if (c.writable) {
      EXPECT_FALSE(written) << written.text();
      // The comparison is with the complete text, so no remains of the damaged content may follow
      // it. The trailing-text case starts out one byte longer than this.
      EXPECT_EQ(readFile(path), full);
    } else {
      ASSERT_TRUE(written);
      EXPECT_EQ(written.text(), "open " + path + c.error);
      // symlink_status looks at the name itself; following the link would say nothing about
      // whether the link is still there.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path))) << "what was there is left alone";
      // The link's target is relative and resolves inside the temporary folder, so a write through
      // the link would have created this file.
      EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a link is never written through";
    }
  }
}

// The folder itself planted as a link is refused too.
TEST(RunJournalTest, AFolderThatIsALinkIsRefused) {
  ScopedTempDir dir;
  fs::create_directory(dir / "real");
  // The target is an existing, empty folder. If the link were followed, the read would succeed
  // with no journal and the write would leave a file in "real", so both checks below would fail.
  fs::create_symlink("real", dir / "state");
  auto read = readJournal(dir / "state");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "open " + (dir / "state") + ": not a directory");
  EXPECT_TRUE(writeJournal(dir / "state", maintenanceInProgress()));
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

}  // namespace
}  // namespace qv6
