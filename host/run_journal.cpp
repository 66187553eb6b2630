/*
 * Converts the run journal to and from JSON text and keeps it in the state folder. parseJournal
 * checks the format number, then hands the members to helpers that return either a complete value
 * or the first error, so a partly read journal never reaches the caller. Some members are required
 * or refused depending on the kind of run. formatJournal is the counterpart and has to write what
 * those helpers demand, or the next reader would refuse the journal.
 */
#include "host/run_journal.h"

#include <algorithm>

#include <fmt/format.h>

#include "files/json_text.h"
#include "host/state_files.h"

namespace qv6 {
namespace {

Error invalid(std::string_view why) { return Error(fmt::format("not a valid run journal: {}", why)); }

// A missing key and a value of another type give the same error. Null is refused too, unlike in
// the history's readText; an empty text passes.
Result<std::string> textMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return invalid(fmt::format("\"{}\" is not a text", name));
  return it->get<std::string>();
}

// The key must be there, but the list may be empty. A single item that is not a text fails the
// whole list.
Result<std::vector<std::string>> textList(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return invalid(fmt::format("no \"{}\" list", name));
  std::vector<std::string> out;
  for (const Json& item : *it) {
    if (!item.is_string()) return invalid(fmt::format("\"{}\" holds a non-text", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<RootSnapshot> rootBeforeMember(const Json& object) {
  if (!object.is_object()) return invalid("\"root_before\" is not an object");
  RootSnapshot before;
  // Pairs each key with the field it fills. All three are required; a missing one is an error and
  // does not count as false.
  for (auto [name, field] : {std::pair{"existed", &before.existed}, std::pair{"folder", &before.folder},
                             std::pair{"mount_point", &before.mountPoint}}) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_boolean()) return invalid(fmt::format("no \"{}\" boolean", name));
    *field = it->get<bool>();
  }
  auto entries = textList(object, "entries");
  if (!entries) return entries.error();
  // An empty list and repeated entries pass the order test below. It compares strings by byte, the
  // same order that RootSnapshot::held searches by.
  before.entries = std::move(*entries);
  // The rollback looks entries up by binary search.
  if (!std::is_sorted(before.entries.begin(), before.entries.end())) return invalid("\"entries\" out of order");
  return before;
}

// A list of entries below the root with their inodes, `list` in `owner`.
Result<std::vector<ExchangeEntry>> entryList(const Json& object, const char* list, const char* owner) {
  // `list` is the key to read, while `owner` only appears in the error texts.
  const auto entries = object.find(list);
  if (entries == object.end() || !entries->is_array()) {
    return invalid(fmt::format("no \"{}\" list in \"{}\"", list, owner));
  }
  std::vector<ExchangeEntry> out;
  for (const Json& item : *entries) {
    if (!item.is_object()) return invalid(fmt::format("an {} entry is not an object", owner));
    auto path = textMember(item, "path");
    if (!path) return path.error();
    const auto inode = item.find("inode");
    // Refuses negative and fractional numbers, so reading the value as 64-bit unsigned below
    // cannot change it.
    if (inode == item.end() || !inode->is_number_unsigned()) {
      return invalid(fmt::format("an {} entry without \"inode\"", owner));
    }
    // Only the layout's own relative paths: recovery renames them.
    if (path->empty() || path->front() == '/' || path->find("..") != std::string::npos) {
      // The search for ".." covers the whole text, so "data/a..b" is refused just like "../data".
      // An empty path is refused because it names no entry below the root.
      return invalid(fmt::format("{} entry \"{}\" is not below the root", owner, *path));
    }
    out.push_back({.path = std::move(*path), .inode = inode->get<std::uint64_t>()});
  }
  return out;
}

Json entryListJson(const std::vector<ExchangeEntry>& entries) {
  // Starts as an array so that an empty vector is written as "[]". A plain Json would stay null,
  // and entryList refuses null.
  Json list = Json::array();
  for (const ExchangeEntry& entry : entries) list.push_back({{"path", entry.path}, {"inode", entry.inode}});
  return list;
}

Result<JournalRollback> rollbackMember(const Json& object) {
  if (!object.is_object()) return invalid("\"rollback\" is not an object");
  JournalRollback rollback;
  // All three texts must be present, though each may be empty.
  for (auto [name, field] : {std::pair{"from", &rollback.from}, std::pair{"to", &rollback.to},
                             std::pair{"reason", &rollback.reason}}) {
    auto text = textMember(object, name);
    if (!text) return text.error();
    *field = std::move(*text);
  }
  auto snapshot = entryList(object, "snapshot", "rollback");
  if (!snapshot) return snapshot.error();
  rollback.snapshot = std::move(*snapshot);
  // Has to be stated explicitly: without the flag the whole journal is refused, not read as "not
  // restoring".
  const auto restoring = object.find("restoring");
  if (restoring == object.end() || !restoring->is_boolean()) return invalid("no \"restoring\" boolean");
  rollback.restoring = restoring->get<bool>();
  return rollback;
}

Result<JournalExchange> exchangeMember(const Json& object) {
  if (!object.is_object()) return invalid("\"exchange\" is not an object");
  JournalExchange exchange;
  auto entries = entryList(object, "entries", "exchange");
  if (!entries) return entries.error();
  exchange.entries = std::move(*entries);
  auto at = textMember(object, "at");
  if (!at) return at.error();
  exchange.at = std::move(*at);
  return exchange;
}

// Shared by the current run and the last run. It accepts every kind that runKindFromName knows, so
// limits on particular kinds are left to the callers.
Result<RunKind> kindMember(const Json& object) {
  auto name = textMember(object, "kind");
  if (!name) return name.error();
  auto kind = runKindFromName(*name);
  if (!kind) return invalid(fmt::format("unknown run kind \"{}\"", *name));
  return *kind;
}

Result<JournalRun> runMember(const Json& run) {
  JournalRun r;
  // Read first, because the checks on the later members depend on it.
  auto kind = kindMember(run);
  if (!kind) return kind.error();
  r.kind = *kind;
  auto step = textMember(run, "step");
  if (!step) return step.error();
  r.step = std::move(*step);
  auto started = textMember(run, "started_at");
  if (!started) return started.error();
  r.startedAt = std::move(*started);
  // Read for any kind if present, but required only for the three maintenance kinds. An update
  // with "[]" passes, an update without the key fails, and a removal without it passes.
  if (run.contains("active_workers")) {
    auto workers = textList(run, "active_workers");
    if (!workers) return workers.error();
    r.activeWorkers = std::move(*workers);
  } else if (r.kind == RunKind::Update || r.kind == RunKind::Repair || r.kind == RunKind::VersionRollback) {
    return invalid("a maintenance without \"active_workers\"");
  }
  // Required for a new installation and for its rollback, optional for the other kinds. A null
  // counts as present here and is then refused by rootBeforeMember.
  if (const auto before = run.find("root_before"); before != run.end()) {
    auto snapshot = rootBeforeMember(*before);
    if (!snapshot) return snapshot.error();
    r.rootBefore = std::move(*snapshot);
  } else if (r.kind == RunKind::NewInstallation || r.kind == RunKind::Rollback) {
    return invalid("a new installation without \"root_before\"");
  }
  // A missing key and a null both mean that there is no exchange; the kind of run does not matter.
  if (const auto exchange = run.find("exchange"); exchange != run.end() && !exchange->is_null()) {
    auto parsed = exchangeMember(*exchange);
    if (!parsed) return parsed.error();
    r.exchange = std::move(*parsed);
  }
  // Missing or null is fine for every kind; the check on the kind applies only once there is a
  // value.
  if (const auto rollback = run.find("rollback"); rollback != run.end() && !rollback->is_null()) {
    if (r.kind != RunKind::Update && r.kind != RunKind::Repair && r.kind != RunKind::VersionRollback) {
      return invalid("a rollback outside a maintenance");
    }
    auto parsed = rollbackMember(*rollback);
    if (!parsed) return parsed.error();
    r.rollback = std::move(*parsed);
  }
  return r;
}

Result<JournalLastRun> lastRunMember(const Json& last) {
  JournalLastRun l;
  auto kind = kindMember(last);
  if (!kind) return kind.error();
  l.kind = *kind;
  auto result = textMember(last, "result");
  if (!result) return result.error();
  if (*result != "success" && *result != "failure" && *result != "completed-with-errors" &&
      *result != "rolled-back") {
    return invalid(fmt::format("unknown result \"{}\"", *result));
  }
  l.result = std::move(*result);
  // May be missing, in which case `step` keeps its default; if the key is there it must hold a
  // text.
  if (last.contains("step")) {
    auto step = textMember(last, "step");
    if (!step) return step.error();
    l.step = std::move(*step);
  }
  auto finished = textMember(last, "finished_at");
  if (!finished) return finished.error();
  l.finishedAt = std::move(*finished);
  return l;
}

}  // namespace

// These names are what the journal and the history store, so changing one makes existing files
// unreadable.
std::string_view runKindName(RunKind kind) {
  switch (kind) {
    case RunKind::NewInstallation: return "new-installation";
    case RunKind::Update: return "update";
    case RunKind::Repair: return "repair";
    case RunKind::Removal: return "removal";
    case RunKind::Rollback: return "rollback";
    case RunKind::VersionRollback: return "version-rollback";
  }
  // Reached only by a value outside the enumerators. runKindFromName does not accept this text, so
  // it would not be read back.
  return "unknown";
}

std::optional<RunKind> runKindFromName(std::string_view name) {
  // Compares against runKindName, so each name is spelled in one place. A new kind must be added
  // to this list as well, or its name could be written but not read.
  for (RunKind kind : {RunKind::NewInstallation, RunKind::Update, RunKind::Repair, RunKind::Removal,
                       RunKind::Rollback, RunKind::VersionRollback}) {
    if (runKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string formatJournal(const Journal& journal) {
  // Stays null when no run is under way. The key is written all the same, because parseJournal
  // requires it.
  Json run = nullptr;
  if (journal.run) {
    const JournalRun& r = *journal.run;
    run = {{"kind", runKindName(r.kind)}, {"step", r.step}, {"started_at", r.startedAt}};
    // Written even when the list is empty, since runMember refuses these three kinds without the
    // key.
    if (r.kind == RunKind::Update || r.kind == RunKind::Repair || r.kind == RunKind::VersionRollback) {
      run["active_workers"] = r.activeWorkers;
    }
    // Written only if set, so the caller must have filled it for a new installation or its
    // rollback; runMember refuses those kinds without it.
    if (r.rootBefore) {
      const RootSnapshot& before = *r.rootBefore;
      run["root_before"] = {{"existed", before.existed},
                            {"folder", before.folder},
                            {"mount_point", before.mountPoint},
                            {"entries", before.entries}};
    }
    if (r.exchange) run["exchange"] = {{"entries", entryListJson(r.exchange->entries)}, {"at", r.exchange->at}};
    // Not tied to the kind here, while runMember accepts it only for an update, a repair or a
    // version rollback. Set it for no other kind.
    if (r.rollback) {
      const JournalRollback& b = *r.rollback;
      run["rollback"] = {{"from", b.from},
                         {"to", b.to},
                         {"snapshot", entryListJson(b.snapshot)},
                         {"restoring", b.restoring},
                         {"reason", b.reason}};
    }
  }
  Json last = nullptr;
  if (journal.lastRun) {
    last = {{"kind", runKindName(journal.lastRun->kind)},
            {"result", journal.lastRun->result},
            {"step", journal.lastRun->step},
            {"finished_at", journal.lastRun->finishedAt}};
  }
  // One line per key: the run and the last run each read on one line.
  return fmt::format(
      "{{\n  \"format\": {},\n  \"version\": {},\n  \"run\": {},\n  \"last_run\": {},\n  \"stopped_workers\": {}\n}}\n",
      kJournalFormat, dumpJsonLine(journal.version), dumpJsonLine(run), dumpJsonLine(last),
      dumpJsonLine(Json(journal.stoppedWorkers)));
}

Result<Journal> parseJournal(std::string_view text) {
  auto document = parseJson(text);
  if (!document) return invalid(document.error().text());
  const Json& root = *document;
  if (!root.is_object()) return invalid("not a JSON object");
  const auto format = root.find("format");
  if (format == root.end() || !format->is_number_integer()) return invalid("no \"format\" number");
  // Compared as a wide integer for the same reason as in parseHistory, and before any other
  // member, since another format may be laid out differently.
  if (format->get<long long>() != kJournalFormat) {
    return Error(fmt::format("unknown journal format {}", format->get<long long>()));
  }

  Journal journal;
  auto version = textMember(root, "version");
  if (!version) return version.error();
  journal.version = std::move(*version);

  const auto run = root.find("run");
  // Null is the way to say that there is no run; a missing key is an error.
  if (run == root.end()) return invalid("no \"run\"");
  if (run->is_object()) {
    auto r = runMember(*run);
    if (!r) return r.error();
    journal.run = std::move(*r);
  } else if (!run->is_null()) {
    return invalid("\"run\" is neither an object nor null");
  }

  const auto last = root.find("last_run");
  if (last == root.end()) return invalid("no \"last_run\"");
  if (last->is_object()) {
    auto l = lastRunMember(*last);
    if (!l) return l.error();
    journal.lastRun = std::move(*l);
  } else if (!last->is_null()) {
    return invalid("\"last_run\" is neither an object nor null");
  }
  // Journals written before workers were remembered have no such list.
  if (root.contains("stopped_workers")) {
    auto stopped = textList(root, "stopped_workers");
    if (!stopped) return stopped.error();
    journal.stoppedWorkers = std::move(*stopped);
    // Gives callers a sorted list whatever order the file had: "b", "a" comes back as "a", "b".
    // Repeated names are kept, and formatJournal writes the list in the order it is given.
    std::sort(journal.stoppedWorkers.begin(), journal.stoppedWorkers.end());
  }
  return journal;
}

// An empty optional means that there is no journal file. An error from reading is passed on as it
// is; only a parse error gets the path put in front.
Result<std::optional<Journal>> readJournal(const std::string& folder) {
  auto text = readStateFile(folder, layout::kJournalFile);
  if (!text) return text.error();
  if (!*text) return std::optional<Journal>();
  auto journal = parseJournal(**text);
  if (!journal) return Error(fmt::format("{}/{}: {}", folder, layout::kJournalFile, journal.error().text()));
  return std::optional<Journal>(std::move(*journal));
}

// Does not check the journal. One that breaks the rules of runMember is still written, and the
// error appears only at the next readJournal.
Error writeJournal(const std::string& folder, const Journal& journal) {
  return writeStateFile(folder, layout::kJournalFile, formatJournal(journal));
}

}  // namespace qv6
