// The run history: the last runs of install and uninstall on this host,
// oldest first, in the state folder as history.json (layout::kHistoryFile).
//
//   {"format": 1,
//    "runs": [
//      {"run_id": "<32 hex digits>", "kind": "update", "from": "6.2.60", "to": "6.2.61",
//       "result": "failure", "rolled_back": false, "step": "Starting MarloDB service",
//       "started_at": "2026-12-16T13:58:01Z", "finished_at": "2026-12-16T13:58:40Z"}]}
//
// A run is added when it begins (result null, finished_at null) and closed
// when it ends, so a run cut off without a chance to react stays in the
// history: the next run closes it as "interrupted". `kind` is the kind the
// run began as (new-installation, update, repair, removal: a rolled-back new
// installation is a new installation with rolled_back true); `result` is
// the last run's result of the run journal (success, failure,
// completed-with-errors) or interrupted; `step` the step the run had
// reached; `from` the version the record held before the run, `to` the
// version the run installs (null for a removal); `run_id` the QV6_RUN_ID of
// the run's entries in the system journal. Only the last kHistoryLimit runs
// are kept.
//
// Unlike the record and the run journal, the history outlives a removal: the
// next installation continues it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/run_journal.h"

namespace qv6 {

inline constexpr int kHistoryFormat = 1;
inline constexpr std::size_t kHistoryLimit = 50;
inline constexpr std::string_view kInterrupted = "interrupted";

struct HistoryEntry {
  std::string runId;  // empty: none was made (no random source)
  RunKind kind = RunKind::NewInstallation;
  std::optional<std::string> fromVersion;
  std::optional<std::string> toVersion;
  std::optional<std::string> result;  // nothing while the run has not ended
  bool rolledBack = false;
  std::optional<std::string> step;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  bool operator==(const HistoryEntry&) const = default;
};

struct RunHistory {
  std::vector<HistoryEntry> runs;  // oldest first
  bool operator==(const RunHistory&) const = default;
};

// Adds `entry` as the newest run and drops the oldest beyond kHistoryLimit.
void appendRun(RunHistory& history, HistoryEntry entry);

// The file's text: "format", then one run per line.
std::string formatHistory(const RunHistory& history);

// Errors: "not a valid run history: <why>", "unknown history format <n>".
Result<RunHistory> parseHistory(std::string_view text);

// `folder`/history.json; an empty optional when there is none. Errors as
// readStateFile, or "<path>: " and the parse error.
Result<std::optional<RunHistory>> readHistory(const std::string& folder);

// Replaces `folder`/history.json atomically and durably (host/state_files.h).
Error writeHistory(const std::string& folder, const RunHistory& history);

}  // namespace qv6
