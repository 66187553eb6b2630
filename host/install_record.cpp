#include "host/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_fields.h"
#include "base/unique_fd.h"

namespace qv6 {
namespace {

using Json = nlohmann::ordered_json;

// A state file is small; anything larger is not ours.
constexpr std::size_t kMaxStateFile = 64 << 20;

Error defect(std::string_view what) { return Error("installation record: " + std::string(what)); }

Json optionalText(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A key that must be present and hold a string or null.
bool readOptionalText(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readText(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Result<UniqueFd> openStateDir(const std::string& stateDir, bool create) {
  if (create && ::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, "mkdir", stateDir);
  }
  auto dir = openFile(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir && dir.error().sysErrno() == ELOOP) return Error("open " + stateDir + ": not a folder");
  return dir;
}

}  // namespace

std::string installRecordToJson(const InstallRecord& record) {
  Json files = Json::array();
  for (const RecordedFile& f : record.files) {
    files.push_back({{"path", f.path}, {"size", f.size}, {"mode", modeText(f.mode)}, {"sha256", f.sha256}});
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
      {"manifest", {{"folders", record.folders}, {"files", files}}},
  };
  return doc.dump(2) + "\n";
}

Result<InstallRecord> parseInstallRecord(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return defect("not a JSON object");
  const auto format = doc.find("format");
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
  for (const Json& file : *files) {
    RecordedFile entry;
    std::string mode;
    if (!file.is_object() || !readText(file, "path", entry.path) || !isSafeRelativePath(entry.path)) {
      return defect("bad file path");
    }
    const auto size = file.find("size");
    if (size == file.end() || !size->is_number_unsigned()) return defect("bad size of " + entry.path);
    entry.size = size->get<std::uint64_t>();
    if (!readText(file, "mode", mode)) return defect("bad mode of " + entry.path);
    auto bits = parseModeText(mode);
    if (!bits) return defect("bad mode of " + entry.path);
    entry.mode = *bits;
    if (!readText(file, "sha256", entry.sha256) || !isSha256Hex(entry.sha256)) {
      return defect("bad sha256 of " + entry.path);
    }
    record.files.push_back(std::move(entry));
  }
  return record;
}

Result<std::optional<std::string>> readStateFile(const std::string& stateDir, std::string_view name) {
  const std::string path = stateDir + "/" + std::string(name);
  auto dir = openStateDir(stateDir, false);
  if (!dir) {
    if (dir.error().sysErrno() == ENOENT) return std::optional<std::string>();
    return dir.error();
  }
  // O_NONBLOCK: a FIFO planted here is opened without waiting for a writer,
  // then refused as not a regular file.
  auto file = openAt(dir->get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    if (file.error().sysErrno() == ENOENT) return std::optional<std::string>();
    if (file.error().sysErrno() == ELOOP) return Error("open " + path + ": not a regular file");
    return Error::fromErrno(file.error().sysErrno(), "open", path);
  }
  if (auto err = requireRegularFile(file->get(), path)) return err;
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxStateFile) return Error("read " + path + ": file too large");
  }
  return std::optional<std::string>(std::move(content));
}

Error writeStateFile(const std::string& stateDir, std::string_view name, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  auto dir = openStateDir(stateDir, true);
  if (!dir) return dir.error();
  const std::string target(name);
  struct stat st {};
  if (::fstatat(dir->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return Error("open " + stateDir + "/" + target + ": not a regular file");
  }
  const std::string temp = fmt::format(".{}.{}-{}.tmp", target, ::getpid(), counter.fetch_add(1));
  auto file = openAt(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return file.error();
  Error err = writeAll(file->get(), content.data(), content.size());
  if (!err && ::fsync(file->get()) != 0) err = Error::fromErrno(errno, "fsync", temp);
  file->reset();
  if (!err && ::renameat(dir->get(), temp.c_str(), dir->get(), target.c_str()) != 0) {
    err = Error::fromErrno(errno, "rename", stateDir + "/" + target);
  }
  if (err) {
    (void)::unlinkat(dir->get(), temp.c_str(), 0);
    return err;
  }
  if (::fsync(dir->get()) != 0) return Error::fromErrno(errno, "fsync", stateDir);
  return {};
}

Result<std::optional<InstallRecord>> readInstallRecord(const std::string& stateDir) {
  auto text = readStateFile(stateDir, kInstallRecordName);
  if (!text) return text.error();
  if (!*text) return std::optional<InstallRecord>();
  auto record = parseInstallRecord(**text);
  if (!record) return record.error();
  return std::optional<InstallRecord>(std::move(*record));
}

Error writeInstallRecord(const InstallRecord& record, const std::string& stateDir) {
  return writeStateFile(stateDir, kInstallRecordName, installRecordToJson(record));
}

Error removeInstallRecord(const std::string& stateDir) {
  const std::string path = stateDir + "/" + std::string(kInstallRecordName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return Error::fromErrno(errno, "remove", path);
  return {};
}

std::string rfc3339Now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace qv6
