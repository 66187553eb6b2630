// The run journal: the program's own record, in the state folder, of the
// installation's version, of the run in progress and of the last run that
// ended, so that a run cut off without a chance to react (SIGKILL, a crash,
// a power cut) is known to the next one.
//
// The file is one JSON object, first key "format" (1):
//
//   {"format": 1, "version": "6.2.60",
//    "run": {"kind": "update", "step": "Stopping MarloDB service",
//            "started_at": "2026-12-16T13:58:01Z", "active_workers": ["qv6-wrk-a.service"]},
//    "last_run": {"kind": "new-installation", "result": "success", "step": "Configuring uninstaller",
//                 "finished_at": "2026-12-16T13:50:12Z"},
//    "stopped_workers": ["qv6-wrk-a.service"]}
//
// `run` is null when no run is in progress; `active_workers` belongs to a
// maintenance only; `last_run.step` is the step the run had reached when it
// ended; `stopped_workers` are the worker units a maintenance stopped and
// that have not run again since (kept across runs, reported failures and
// interruptions, until a run starts them); a new installation and its rollback add what the
// installation root held before the run,
//   "root_before": {"existed": true, "folder": true, "mount_point": false,
//                   "entries": ["data", "data/notes.txt"]}
// which the recovery of an interrupted one needs. A maintenance that is
// exchanging its staged tree for the installed one adds the exchange:
//   "exchange": {"entries": [{"path": "data/roots", "inode": 1234}, ...], "at": "data/roots"}
// each entry below the root with the inode of its staged copy (so the next
// run tells, entry by entry, which tree is in place) and the entry whose
// exchange was last begun. An update or repair run with
// --rollback-on-failure adds, from its start until its new version has
// passed its health check, what brings the old version back:
//   "rollback": {"from": "6.2.60", "to": "6.2.61",
//                "snapshot": [{"path": "data/db", "inode": 5678}, ...],
//                "restoring": false, "reason": ""}
// the snapshot copies below the root with their inodes (empty until the
// snapshot is taken), and, once the rollback has begun, `restoring` with
// the failure it rolls back from; the exchange then stays in the journal
// after its last entry, until the health check has passed. Writes are atomic and durable (temporary file in the same
// folder, fsync, rename, fsync of the folder); the file and the folder are
// opened without following a link and anything at the file's name that is
// not a regular file is refused, never followed or replaced. Readers refuse
// what they cannot parse or whose format they do not know: a damaged journal
// is never guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/layout.h"
#include "host/root_snapshot.h"

namespace qv6 {

inline constexpr int kJournalFormat = 1;

// The result of an update that failed and brought its old version back.
inline constexpr std::string_view kRolledBack = "rolled-back";

// Rollback: the rollback of a failed new installation; VersionRollback: the
// operator's return to the kept previous version (`qv6-setup rollback`).
enum class RunKind { NewInstallation, Update, Repair, Removal, Rollback, VersionRollback };

// "new-installation", "update", "repair", "removal", "rollback",
// "version-rollback".
std::string_view runKindName(RunKind kind);
std::optional<RunKind> runKindFromName(std::string_view name);

// One top-level entry of a staged tree and the inode of its staged copy.
struct ExchangeEntry {
  std::string path;  // relative to the installation root: "bin/marlod"
  std::uint64_t inode = 0;
  bool operator==(const ExchangeEntry&) const = default;
};

// A maintenance exchanging its staged tree for the installed one.
struct JournalExchange {
  std::vector<ExchangeEntry> entries;
  std::string at;  // the entry whose exchange was last begun; empty before the first
  bool operator==(const JournalExchange&) const = default;
};

// An update or repair that brings its old version back when it fails.
struct JournalRollback {
  std::string from;  // the version the run replaces
  std::string to;    // the version it installs
  std::vector<ExchangeEntry> snapshot;  // the snapshot's copies, below the root
  bool restoring = false;               // the rollback has begun
  std::string reason;                   // why, once restoring
  bool operator==(const JournalRollback&) const = default;
};

struct JournalRun {
  RunKind kind = RunKind::NewInstallation;
  std::string step;
  std::string startedAt;
  std::vector<std::string> activeWorkers;  // a maintenance only
  // A new installation and its rollback: what the root held before the run.
  std::optional<RootSnapshot> rootBefore;
  // A maintenance between its first exchange and the end of the last.
  std::optional<JournalExchange> exchange;
  // A maintenance with --rollback-on-failure, until its health check passed.
  std::optional<JournalRollback> rollback;
  bool operator==(const JournalRun&) const = default;
};

struct JournalLastRun {
  RunKind kind = RunKind::NewInstallation;
  std::string result;  // "success", "failure", "completed-with-errors" or "rolled-back"
  std::string step;    // the step reached when the run ended; empty in journals written before it was kept
  std::string finishedAt;
  bool operator==(const JournalLastRun&) const = default;
};

struct Journal {
  std::string version;
  std::optional<JournalRun> run;
  std::optional<JournalLastRun> lastRun;
  std::vector<std::string> stoppedWorkers;  // sorted
  bool operator==(const Journal&) const = default;
};

// The file's text: indented JSON, keys in the order above, ending with a
// line feed; file names that are not UTF-8 in the reversible form of
// files/json_text.h.
std::string formatJournal(const Journal& journal);

// The journal in `text`. Errors: "not a valid run journal: <why>" for
// anything that is not such an object (empty, truncated, wrong types,
// unknown kinds), "unknown journal format <n>" for another format.
Result<Journal> parseJournal(std::string_view text);

// `folder`/journal.json. Nothing there (no folder, no file): an empty
// optional. A link, folder, FIFO or other non-regular file: "open <path>:
// too many levels of symbolic links" / "open <path>: not a regular file".
// Damaged content: "<path>: " followed by the parse error.
Result<std::optional<Journal>> readJournal(const std::string& folder);

// Replaces `folder`/journal.json atomically and durably, making `folder`
// (mode 0700) when it is missing. A non-regular file at the name, or a
// folder that is a link, is refused with the open error and nothing is
// written.
Error writeJournal(const std::string& folder, const Journal& journal);

}  // namespace qv6
