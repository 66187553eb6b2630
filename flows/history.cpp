/*
 * Turns the recorded runs into JSON or an aligned table. History reads the record, asks once
 * whether the setup lock is held, and gives both to one renderer, so all rows are judged by the
 * same answer. The renderers walk from the last index to the first, as the newest run is stored
 * last, and take each result from shownResult.
 */
#include "flows/history.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/exit_status.h"
#include "base/settings.h"
#include "base/stdout.h"
#include "files/json_text.h"
#include "flows/status.h"
#include "host/layout.h"

namespace qv6 {
namespace {

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string shownResult(const RunHistory& history, std::size_t index, bool lockHeld) {
  // The index must be below runs.size(). With three open runs and the lock held, index 2 shows
  // "running" while 0 and 1 show kInterrupted.
  const HistoryEntry& entry = history.runs[index];
  if (entry.result) return *entry.result;
  // Only the newest run can still be running: every run takes the lock.
  const bool newest = index + 1 == history.runs.size();
  return lockHeld && newest ? "running" : std::string(kInterrupted);
}

std::string historyJson(const RunHistory& history, bool lockHeld) {
  Json runs = Json::array();
  // The test compares before it decrements: with three runs the body sees 2, 1 and 0, and with
  // none it is not entered, though i is unsigned.
  for (std::size_t i = history.runs.size(); i-- > 0;) {
    const HistoryEntry& e = history.runs[i];
    runs.push_back({{"run_id", e.runId.empty() ? Json(nullptr) : Json(e.runId)},
                    {"kind", runKindName(e.kind)},
                    {"from", orNull(e.fromVersion)},
                    {"to", orNull(e.toVersion)},
                    {"result", shownResult(history, i, lockHeld)},
                    {"rolled_back", e.rolledBack},
                    {"step", orNull(e.step)},
                    {"started_at", e.startedAt},
                    {"finished_at", orNull(e.finishedAt)}});
  }
  return dumpJson(Json{{"runs", runs}}, 2) + "\n";
}

std::string historyTable(const RunHistory& history, bool lockHeld) {
  if (history.runs.empty()) return "No setup run recorded on this host.\n";
  using Row = std::array<std::string, 8>;
  // The heading is a row like the others, so it counts in the column widths.
  std::vector<Row> rows = {{"Started", "Ended", "Kind", "From", "To", "Result", "Step", "Run ID"}};
  for (std::size_t i = history.runs.size(); i-- > 0;) {
    const HistoryEntry& e = history.runs[i];
    std::string result = shownResult(history, i, lockHeld);
    if (e.rolledBack) result += ", rolled back";
    // The step a run ended at tells something only when it did not succeed.
    const bool succeeded = e.result && *e.result == "success";
    rows.push_back({e.startedAt, e.finishedAt.value_or("-"), std::string(runKindName(e.kind)),
                    e.fromVersion.value_or("-"), e.toVersion.value_or("-"), result,
                    succeeded ? "-" : e.step.value_or("-"), e.runId.empty() ? "-" : e.runId});
  }
  std::array<std::size_t, 8> width{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The inner braces take the width from the next argument: "7.1" in a column 6 wide gets
      // three spaces of padding and two of gap. The last cell is not padded, so lines end without
      // trailing spaces.
      line += c + 1 < row.size() ? fmt::format("{:<{}}  ", row[c], width[c]) : row[c];
    }
    out += line + "\n";
  }
  return out;
}

int History() {
  auto history = readHistory(layout::kStateDir);
  if (!history) {
    writeStderr(fmt::format("qv6-setup history: cannot read the run history: {}\n", history.error().text()));
    return kExitUnknown;
  }
  // A history that was never recorded becomes an empty one and still counts as success; only a
  // failed read returns above.
  const RunHistory runs = history->value_or(RunHistory{});
  const bool held = runLockHeld();
  writeStdout(settings().flag(key::kJson) ? historyJson(runs, held) : historyTable(runs, held));
  return kExitSuccess;
}

}  // namespace qv6
