/*
 * Builds a manifest from payload files on disk, writes it as JSON and reads that JSON back.
 * Building filters the listed names, stats and hashes the files, and sorts the results so that the
 * listing order does not show. Parsing tests a value's type before reading it, because the JSON
 * library's typed reads throw on a mismatch. The first failure ends building or parsing with an
 * error, and no partial manifest is returned.
 */
#include "archive/payload_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file_fields.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace qv6 {
namespace {

using Json = nlohmann::ordered_json;

// The final slash keeps out the folder itself and siblings such as "data/linux_amd64x", and leaves
// the remaining path without a leading slash.
constexpr std::string_view kTreePrefix = "data/linux_amd64/";

Error defect(std::string_view what) { return Error("payload manifest: " + std::string(what)); }

}  // namespace

Result<PayloadManifest> buildPayloadManifest(const std::string& payloadDir, const std::vector<std::string>& names,
                                             std::string version) {
  PayloadManifest manifest;
  manifest.version = std::move(version);
  for (const std::string& listed : names) {
    // Slashes go before the prefix test: "data/linux_amd64/roots/" is listed as "roots", while
    // "data/linux_amd64/" no longer matches and so cannot yield an empty path.
    std::string name = listed;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (!name.starts_with(kTreePrefix)) continue;
    const std::string path = payloadDir + "/" + name;
    const std::string relative = name.substr(kTreePrefix.size());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::fromErrno(errno, "stat", path);
    if (S_ISDIR(st.st_mode)) {
      manifest.folders.push_back(relative);
      continue;
    }
    auto fd = openFile(path.c_str(), O_RDONLY);
    if (!fd) return fd.error();
    auto digest = sha256OfFd(fd->get(), path);
    if (!digest) return digest.error();
    // The mask drops the file type bits: a st_mode of 0100755 is recorded as 0755.
    manifest.files.push_back({.path = relative,
                              .size = static_cast<std::uint64_t>(st.st_size),
                              .mode = static_cast<unsigned>(st.st_mode & 07777),
                              .sha256 = std::move(*digest)});
  }
  // Strings compare by byte value, whatever the locale: "a-b" (0x2D) sorts before "a/b" (0x2F).
  std::sort(manifest.folders.begin(), manifest.folders.end());
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
  return manifest;
}

std::string manifestToJson(const PayloadManifest& manifest) {
  // Starts as an array so that a manifest without files gives [], which the parser accepts, and
  // not null.
  Json files = Json::array();
  for (const ManifestFile& f : manifest.files) {
    files.push_back({{"path", f.path}, {"size", f.size}, {"mode", modeText(f.mode)}, {"sha256", f.sha256}});
  }
  Json doc = {{"format", 1}, {"version", manifest.version}, {"folders", manifest.folders}, {"files", files}};
  // dump() throws when a string is not valid UTF-8, so paths must be UTF-8.
  return doc.dump() + "\n";
}

Result<PayloadManifest> parsePayloadManifest(std::string_view text) {
  // With exceptions off, malformed or empty text gives a discarded value, tested next.
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return defect("not a JSON object");
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer() || format->get<int>() != 1) {
    return defect("unknown format");
  }
  // Keys are looked up by name, so their order is free and extra ones are ignored.
  const auto version = doc.find("version");
  const auto folders = doc.find("folders");
  const auto files = doc.find("files");
  if (version == doc.end() || !version->is_string()) return defect("no version");
  if (folders == doc.end() || !folders->is_array()) return defect("no folder list");
  if (files == doc.end() || !files->is_array()) return defect("no file list");
  PayloadManifest manifest;
  manifest.version = version->get<std::string>();
  for (const Json& folder : *folders) {
    if (!folder.is_string() || !isSafeRelativePath(folder.get<std::string>())) return defect("bad folder path");
    manifest.folders.push_back(folder.get<std::string>());
  }
  for (const Json& file : *files) {
    if (!file.is_object()) return defect("a file entry is not an object");
    const auto path = file.find("path");
    const auto size = file.find("size");
    const auto mode = file.find("mode");
    const auto digest = file.find("sha256");
    if (path == file.end() || !path->is_string() || !isSafeRelativePath(path->get<std::string>())) {
      return defect("bad file path");
    }
    const std::string name = path->get<std::string>();
    // The library parses non-negative integers as unsigned, so -1, 1.5 and values above 64 bits
    // are refused.
    if (size == file.end() || !size->is_number_unsigned()) return defect("bad size of " + name);
    if (mode == file.end() || !mode->is_string()) return defect("bad mode of " + name);
    auto bits = parseModeText(mode->get<std::string>());
    if (!bits) return defect("bad mode of " + name);
    if (digest == file.end() || !digest->is_string() || !isSha256Hex(digest->get<std::string>())) {
      return defect("bad sha256 of " + name);
    }
    manifest.files.push_back(
        {.path = name, .size = size->get<std::uint64_t>(), .mode = *bits, .sha256 = digest->get<std::string>()});
  }
  return manifest;
}

}  // namespace qv6
