/*
 * Converts the run history between memory and JSON text and keeps it in the state folder. Reading
 * goes from readHistory through parseHistory to entryOf, which checks one run at a time; the first
 * bad run fails the whole text, so no partial list comes back. Writing formats the complete
 * history and replaces the file. appendRun changes only the copy in memory, so the caller has to
 * pass that to writeHistory for the new run to last.
 */
#include "host/run_history.h"

#include <tuple>

#include <fmt/format.h>

#include "files/json_text.h"
#include "host/state_files.h"

namespace qv6 {
namespace {

Error invalid(std::string_view why) { return Error(fmt::format("not a valid run history: {}", why)); }

// Writes a null instead of leaving the key out, because readText treats a missing key as an error.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A key that must be present and hold a text, or null when `nullable`.
Error readText(const Json& object, const char* name, std::optional<std::string>& out, bool nullable = true) {
  const auto it = object.find(name);
  if (it != object.end() && it->is_string()) {
    out = it->get<std::string>();
    return {};
  }
  // Leaves `out` as it was, which for the fresh entry in entryOf means empty.
  if (it != object.end() && it->is_null() && nullable) return {};
  return invalid(fmt::format("\"{}\" is not a text", name));
}

// Takes the four results that the run journal's reader takes, plus kInterrupted, which that reader
// refuses.
bool knownResult(std::string_view result) {
  return result == "success" || result == "failure" || result == "completed-with-errors" || result == "rolled-back" ||
         result == kInterrupted;
}

Result<HistoryEntry> entryOf(const Json& run) {
  if (!run.is_object()) return invalid("a run is not an object");
  HistoryEntry entry;
  // Read into optionals so that one loop can handle every text key; they are copied to their plain
  // fields afterwards.
  std::optional<std::string> runId, kind, startedAt;
  // The third value tells whether null is allowed. Only "kind" and "started_at" refuse it, and
  // that is what makes dereferencing them after the loop valid.
  for (auto [name, field, nullable] :
       {std::tuple{"run_id", &runId, true}, std::tuple{"kind", &kind, false},
        std::tuple{"from", &entry.fromVersion, true}, std::tuple{"to", &entry.toVersion, true},
        std::tuple{"result", &entry.result, true}, std::tuple{"step", &entry.step, true},
        std::tuple{"started_at", &startedAt, false}, std::tuple{"finished_at", &entry.finishedAt, true}}) {
    if (auto err = readText(run, name, *field, nullable)) return err;
  }
  // A null ID becomes the empty string, and formatHistory turns that back into null.
  entry.runId = runId.value_or("");
  entry.startedAt = *startedAt;
  // runKindFromName also knows "rollback", so the check below has to refuse that kind itself;
  // "version-rollback" passes.
  const auto parsedKind = runKindFromName(*kind);
  // A rolled-back new installation is recorded as one.
  if (!parsedKind || *parsedKind == RunKind::Rollback) return invalid(fmt::format("unknown run kind \"{}\"", *kind));
  entry.kind = *parsedKind;
  if (entry.result && !knownResult(*entry.result)) return invalid(fmt::format("unknown result \"{}\"", *entry.result));
  const auto rolledBack = run.find("rolled_back");
  if (rolledBack == run.end() || !rolledBack->is_boolean()) return invalid("\"rolled_back\" is not a boolean");
  entry.rolledBack = rolledBack->get<bool>();
  return entry;
}

}  // namespace

void appendRun(RunHistory& history, HistoryEntry entry) {
  history.runs.push_back(std::move(entry));
  // parseHistory does not apply the limit, so more than one run may have to go: after reading 60
  // runs, adding one makes 61 and the 11 oldest are dropped.
  if (history.runs.size() > kHistoryLimit) {
    history.runs.erase(history.runs.begin(),
                       history.runs.begin() + static_cast<std::ptrdiff_t>(history.runs.size() - kHistoryLimit));
  }
}

std::string formatHistory(const RunHistory& history) {
  std::string runs;
  for (const HistoryEntry& e : history.runs) {
    const Json run = {{"run_id", e.runId.empty() ? Json(nullptr) : Json(e.runId)},
                      {"kind", runKindName(e.kind)},
                      {"from", orNull(e.fromVersion)},
                      {"to", orNull(e.toVersion)},
                      {"result", orNull(e.result)},
                      {"rolled_back", e.rolledBack},
                      {"step", orNull(e.step)},
                      {"started_at", e.startedAt},
                      {"finished_at", orNull(e.finishedAt)}};
    // The comma goes before every run but the first, so none trails the last one, which JSON would
    // not allow.
    runs += fmt::format("{}\n    {}", runs.empty() ? "" : ",", dumpJsonLine(run));
  }
  // An empty history gives "[]" on one line; otherwise the closing bracket gets a line of its own.
  return fmt::format("{{\n  \"format\": {},\n  \"runs\": [{}{}]\n}}\n", kHistoryFormat, runs,
                     runs.empty() ? "" : "\n  ");
}

Result<RunHistory> parseHistory(std::string_view text) {
  auto document = parseJson(text);
  if (!document) return invalid(document.error().text());
  const Json& root = *document;
  if (!root.is_object()) return invalid("not a JSON object");
  const auto format = root.find("format");
  if (format == root.end() || !format->is_number_integer()) return invalid("no \"format\" number");
  // Checked before the runs, so a file of another format is reported as that and not as broken.
  // The wide type matters: cut down to a 32-bit int, 4294967297 would turn into 1 and pass.
  if (format->get<long long>() != kHistoryFormat) {
    return Error(fmt::format("unknown history format {}", format->get<long long>()));
  }
  const auto runs = root.find("runs");
  if (runs == root.end() || !runs->is_array()) return invalid("no \"runs\" list");
  RunHistory history;
  for (const Json& run : *runs) {
    auto entry = entryOf(run);
    if (!entry) return entry.error();
    history.runs.push_back(std::move(*entry));
  }
  return history;
}

Result<std::optional<RunHistory>> readHistory(const std::string& folder) {
  auto text = readStateFile(folder, layout::kHistoryFile);
  if (!text) return text.error();
  // No file is not an error: the result then succeeds with an empty optional, which callers must
  // tell apart from a history without runs.
  if (!*text) return std::optional<RunHistory>();
  auto history = parseHistory(**text);
  if (!history) return Error(fmt::format("{}/{}: {}", folder, layout::kHistoryFile, history.error().text()));
  return std::optional<RunHistory>(std::move(*history));
}

Error writeHistory(const std::string& folder, const RunHistory& history) {
  return writeStateFile(folder, layout::kHistoryFile, formatHistory(history));
}

}  // namespace qv6
