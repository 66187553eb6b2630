// The installation's record: what the setup program installed, kept in its
// state folder as installation.json (layout::kStateDir).
//
//   {"format": 1, "version": "6.2.60",
//    "installed_at": "2026-12-16T13:58:01Z", "updated_at": null,
//    "setup": {"mode": "browser", "address": "https://...", "node": null},
//    "setup_program_sha256": "<hex>", "webrest_unit_sha256": "<hex>",
//    "signing_key": "<hex>", "revoked_keys": ["<hex>", ...],
//    "manifest": {"folders": ["bin", ...],
//                 "files": [{"path": "bin/marlod", "size": 1, "mode": "0755", "sha256": "<hex>"}]},
//    "previous": {"version": "6.2.59", "kept_at": "2026-12-16T13:58:01Z",
//                 "manifest": {"files": [...]}}}
//
// `previous` is the tree the last maintenance replaced, kept (one
// generation) in <root>/.qv6-previous: the version the record named before
// it and the files of that version the folder holds; null when none is
// kept. Records written before it have no such key.
// Paths of the manifest are relative to the installation root. Written at
// the end of a successful new installation or maintenance, atomically and
// durably (temporary file in the folder, fsync, rename, fsync of the folder),
// never through a link; removed by `uninstall`. Readers refuse what they
// cannot parse or whose "format" they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/layout.h"

namespace qv6 {


struct RecordedFile {
  std::string path;  // relative to the installation root: "bin/marlod"
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  std::string sha256;

  bool operator==(const RecordedFile&) const = default;
};

// The one previous generation kept after a maintenance.
struct KeptPrevious {
  std::optional<std::string> version;  // unknown when the replaced installation had no record
  std::string keptAt;                  // RFC 3339, UTC
  std::vector<RecordedFile> files;     // as below the root: "bin/marlod"

  bool operator==(const KeptPrevious&) const = default;
};

struct InstallRecord {
  std::string version;
  std::string installedAt;               // RFC 3339, UTC
  std::optional<std::string> updatedAt;  // the last maintenance
  std::optional<std::string> setupMode;  // "browser" or "backup"; unknown for an installation found by a maintenance
  std::optional<std::string> setupAddress;  // the hand-over address of a browser set-up
  std::optional<std::string> setupNode;     // the node name of a set-up from a backup
  std::optional<std::string> setupProgramSha256;  // /usr/bin/qv6-setup as installed
  std::optional<std::string> webrestUnitSha256;   // the Web/REST unit file as rendered
  // The fingerprint of the signing key the host trusts (verify/key_trust.h):
  // the key of the program that made the installation or its last
  // maintenance; nothing in a record written before keys were pinned.
  std::optional<std::string> signingKey;
  std::vector<std::string> revokedKeys;  // fingerprints the host refuses
  std::vector<std::string> folders;
  std::vector<RecordedFile> files;
  std::optional<KeptPrevious> previous;

  bool operator==(const InstallRecord&) const = default;
};

std::string installRecordToJson(const InstallRecord& record);

// Errors start with "installation record: " and name the defect.
Result<InstallRecord> parseInstallRecord(std::string_view text);

// The record in `stateDir`; nullopt when there is none. An error when the
// file is not a regular file (never followed, never blocks on a FIFO),
// cannot be read or is refused by the parser.
Result<std::optional<InstallRecord>> readInstallRecord(const std::string& stateDir);

// Writes the record into `stateDir` (made with mode 0700 when missing; a link
// or non-folder there is refused), atomically and durably.
Error writeInstallRecord(const InstallRecord& record, const std::string& stateDir);

// Removes the record; none there is no error.
Error removeInstallRecord(const std::string& stateDir);

}  // namespace qv6
