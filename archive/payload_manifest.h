// The payload manifest: what the payload holds, written into the archive by
// the build's packer (entry "manifest.json" at the archive's top, after
// "data/", so covered by the signature like every entry) and read by the
// program like any entry.
//
// JSON, one object:
//   {"format": 1, "version": "6.2.60",
//    "folders": ["roots", "roots/admin", ...],
//    "files": [{"path": "marlod", "size": 39801016, "mode": "0755",
//               "sha256": "<64 hex digits>"}, ...]}
// Paths are payload paths (relative to data/linux_amd64, slash-separated),
// in byte order; a mode is the file's permission bits in four octal digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv6 {

inline constexpr std::string_view kManifestEntry = "manifest.json";

struct ManifestFile {
  std::string path;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits, 07777 at most
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const ManifestFile&) const = default;
};

struct PayloadManifest {
  std::string version;
  std::vector<std::string> folders;
  std::vector<ManifestFile> files;

  bool operator==(const PayloadManifest&) const = default;
};

// The manifest of the payload entries `names` below `payloadDir` (paths as
// the packer takes them: "data", "data/linux_amd64/roots", ...). Only
// entries below "data/linux_amd64/" are listed; files are read and hashed,
// links followed as the packer follows them. Errors name the path.
Result<PayloadManifest> buildPayloadManifest(const std::string& payloadDir, const std::vector<std::string>& names,
                                             std::string version);

// The JSON text of a manifest (one line, ending in a line end).
std::string manifestToJson(const PayloadManifest& manifest);

// Parses the JSON text. Refuses (error "payload manifest: <defect>") what is
// not such an object: another "format", a missing or mistyped key, a mode
// above 07777, a digest that is not 64 hex digits, an absolute path or one
// with a ".." element.
Result<PayloadManifest> parsePayloadManifest(std::string_view text);

}  // namespace qv6
