/*
 * Turns an installation record into JSON text and back, and reads, writes or removes that text in
 * a state folder. Writing goes from the struct through one JSON document to the state file.
 * Reading takes the reverse path and checks each value before the record is handed out, so a
 * caller gets a complete record or the first defect met, never a partly filled one. The main
 * manifest and the kept previous generation share the same file-list helpers, which keeps their
 * entries in one form. Key names are spelled out separately in the writer and the parser and have
 * to be changed together.
 */
#include "host/install_record.h"

#include <fmt/format.h>

#include "base/file_fields.h"
#include "files/json_text.h"
#include "host/state_files.h"

namespace qv6 {
namespace {

// Puts the common prefix on a parser error: "no version" becomes "installation record: no
// version".
Error defect(std::string_view what) { return Error("installation record: " + std::string(what)); }

// An unset value becomes an explicit null, not a missing key, because readOptionalText refuses an
// object that lacks the key.
Json optionalText(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A key that must be present and hold a string or null.
bool readOptionalText(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  // Null counts as success and leaves `out` untouched, so the caller has to pass a field that is
  // still unset.
  if (it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Stricter than readOptionalText: null is refused like a missing key. An empty string passes.
bool readText(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Json filesJson(const std::vector<RecordedFile>& files) {
  // Starts as an array so that an empty list is written as []; a default Json value would be null,
  // which the parser refuses as a bad manifest.
  Json out = Json::array();
  for (const RecordedFile& f : files) {
    out.push_back({{"path", f.path}, {"size", f.size}, {"mode", modeText(f.mode)}, {"sha256", f.sha256}});
  }
  return out;
}

// The files of a manifest object; nothing after a defect (its text in `why`).
std::optional<std::vector<RecordedFile>> readFiles(const Json& files, std::string& why) {
  std::vector<RecordedFile> out;
  for (const Json& file : files) {
    RecordedFile entry;
    std::string mode;
    // The path is checked first because the later defects quote it, as in "bad size of
    // bin/marlod".
    if (!file.is_object() || !readText(file, "path", entry.path) || !isSafeRelativePath(entry.path)) {
      why = "bad file path";
      return std::nullopt;
    }
    const auto size = file.find("size");
    // Only a non-negative integer passes. A size of -1, 1.5 or "1" is refused here, so the
    // conversion to 64 unsigned bits below cannot wrap.
    if (size == file.end() || !size->is_number_unsigned()) {
      why = "bad size of " + entry.path;
      return std::nullopt;
    }
    entry.size = size->get<std::uint64_t>();
    if (!readText(file, "mode", mode)) {
      why = "bad mode of " + entry.path;
      return std::nullopt;
    }
    // The mode is stored as text such as "0755", so text that is present can still fail to parse;
    // both cases give the same defect.
    auto bits = parseModeText(mode);
    if (!bits) {
      why = "bad mode of " + entry.path;
      return std::nullopt;
    }
    entry.mode = *bits;
    if (!readText(file, "sha256", entry.sha256) || !isSha256Hex(entry.sha256)) {
      why = "bad sha256 of " + entry.path;
      return std::nullopt;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string installRecordToJson(const InstallRecord& record) {
  // Stays null when no generation is kept; the parser reads that null back as an unset `previous`.
  Json previous = nullptr;
  if (const auto& kept = record.previous) {
    previous = {{"version", optionalText(kept->version)},
                {"kept_at", kept->keptAt},
                {"manifest", {{"files", filesJson(kept->files)}}}};
  }
  Json doc = {
      {"format", 1},
      {"version", record.version},
      {"installed_at", record.installedAt},
      {"updated_at", optionalText(record.updatedAt)},
      {"setup",
       {{"mode", optionalText(record.setupMode)},
        {"address", optionalText(record.setupAddress)},
        {"node", optionalText(record.setupNode)}}},
      {"setup_program_sha256", optionalText(record.setupProgramSha256)},
      {"webrest_unit_sha256", optionalText(record.webrestUnitSha256)},
      {"signing_key", optionalText(record.signingKey)},
      {"revoked_keys", record.revokedKeys},
      {"manifest", {{"folders", record.folders}, {"files", filesJson(record.files)}}},
      {"previous", previous},
  };
  return dumpJson(doc, 2) + "\n";
}

Result<InstallRecord> parseInstallRecord(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return defect("not a JSON object");
  const Json& doc = *parsed;
  const auto format = doc.find("format");
  // The number has to be an integer equal to 1: 2, 1.0 and "1" are all refused before any other
  // key is looked at.
  if (format == doc.end() || !format->is_number_integer() || format->get<long long>() != 1) {
    return defect("unknown format");
  }
  InstallRecord record;
  if (!readText(doc, "version", record.version)) return defect("no version");
  if (!readText(doc, "installed_at", record.installedAt)) return defect("no installed_at");
  if (!readOptionalText(doc, "updated_at", record.updatedAt)) return defect("no updated_at");
  const auto setup = doc.find("setup");
  if (setup == doc.end() || !setup->is_object() || !readOptionalText(*setup, "mode", record.setupMode) ||
      !readOptionalText(*setup, "address", record.setupAddress) ||
      !readOptionalText(*setup, "node", record.setupNode)) {
    return defect("bad setup");
  }
  // Null stands for an unknown mode and passes. A new mode has to be added here too, or records
  // that carry it are refused on reading.
  if (record.setupMode && *record.setupMode != "browser" && *record.setupMode != "backup") {
    return defect("unknown setup mode");
  }
  if (!readOptionalText(doc, "setup_program_sha256", record.setupProgramSha256) ||
      (record.setupProgramSha256 && !isSha256Hex(*record.setupProgramSha256))) {
    return defect("bad setup_program_sha256");
  }
  if (!readOptionalText(doc, "webrest_unit_sha256", record.webrestUnitSha256) ||
      (record.webrestUnitSha256 && !isSha256Hex(*record.webrestUnitSha256))) {
    return defect("bad webrest_unit_sha256");
  }
  // Records written before keys were pinned name none.
  if (doc.contains("signing_key") &&
      (!readOptionalText(doc, "signing_key", record.signingKey) || (record.signingKey && !isSha256Hex(*record.signingKey)))) {
    return defect("bad signing_key");
  }
  // A missing key leaves the list empty, but a key that is present must hold an array, so null is
  // a defect. Order and duplicates are kept.
  if (const auto revoked = doc.find("revoked_keys"); revoked != doc.end()) {
    if (!revoked->is_array()) return defect("bad revoked_keys");
    for (const Json& key : *revoked) {
      if (!key.is_string() || !isSha256Hex(key.get<std::string>())) return defect("bad revoked_keys");
      record.revokedKeys.push_back(key.get<std::string>());
    }
  }
  const auto manifest = doc.find("manifest");
  if (manifest == doc.end() || !manifest->is_object()) return defect("no manifest");
  const auto folders = manifest->find("folders");
  const auto files = manifest->find("files");
  if (folders == manifest->end() || !folders->is_array() || files == manifest->end() || !files->is_array()) {
    return defect("bad manifest");
  }
  for (const Json& folder : *folders) {
    if (!folder.is_string() || !isSafeRelativePath(folder.get<std::string>())) return defect("bad folder path");
    record.folders.push_back(folder.get<std::string>());
  }
  // Filled by readFiles only when it fails, so the same string can serve the main list and the
  // previous one.
  std::string why;
  auto recorded = readFiles(*files, why);
  if (!recorded) return defect(why);
  record.files = std::move(*recorded);
  // A missing key and null both mean that no generation is kept.
  if (const auto previous = doc.find("previous"); previous != doc.end() && !previous->is_null()) {
    KeptPrevious kept;
    // The lookup is made only on an object; otherwise the end iterator stands in, and the
    // is_object test below refuses the value before the iterator is used.
    const auto keptFiles = previous->is_object() ? previous->find("manifest") : previous->end();
    if (!previous->is_object() || !readOptionalText(*previous, "version", kept.version) ||
        !readText(*previous, "kept_at", kept.keptAt) || keptFiles == previous->end() || !keptFiles->is_object() ||
        !keptFiles->contains("files") || !keptFiles->at("files").is_array()) {
      return defect("bad previous");
    }
    auto keptList = readFiles(keptFiles->at("files"), why);
    // The added word tells the two lists apart: "installation record: previous: bad sha256 of
    // bin/marlod".
    if (!keptList) return defect("previous: " + why);
    kept.files = std::move(*keptList);
    record.previous = std::move(kept);
  }
  return record;
}

// Three outcomes: an error, success holding nothing when there is no file, and success holding the
// record. Callers have to test both layers.
Result<std::optional<InstallRecord>> readInstallRecord(const std::string& stateDir) {
  auto text = readStateFile(stateDir, layout::kRecordFile);
  if (!text) return text.error();
  if (!*text) return std::optional<InstallRecord>();
  auto record = parseInstallRecord(**text);
  // Puts the file's path before the parser's text, as in "/var/lib/qv6-setup/installation.json:
  // installation record: unknown format".
  if (!record) return Error(fmt::format("{}/{}: {}", stateDir, layout::kRecordFile, record.error().text()));
  return std::optional<InstallRecord>(std::move(*record));
}

Error writeInstallRecord(const InstallRecord& record, const std::string& stateDir) {
  return writeStateFile(stateDir, layout::kRecordFile, installRecordToJson(record));
}

Error removeInstallRecord(const std::string& stateDir) { return removeStateFile(stateDir, layout::kRecordFile); }

}  // namespace qv6
