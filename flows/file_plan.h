// What a run would do to each payload file, told before it runs: the one
// classification behind `install --plan`. Pure: it works on the payload
// manifest and on what comparing the installation with it found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/payload_manifest.h"
#include "verify/installation_check.h"

namespace qv6 {

enum class FileAction {
  Added,      // nothing at the path now: the run writes it
  Replaced,   // something else is there (content, size, mode, owner or kind): the run writes it
  Unchanged,  // the file is there as the payload has it: written again, the same
  Kept,       // the configuration an update keeps: not written
  Removed,    // an entry in a folder replaced whole that the payload does not hold
};

// "added", "replaced", "unchanged", "kept", "removed".
std::string_view fileActionName(FileAction action);

struct FileChange {
  std::string path;  // relative to the installation root: "bin/marlod"
  FileAction action = FileAction::Added;
  std::uint64_t size = 0;  // the payload's bytes; 0 for a removed entry

  bool operator==(const FileChange&) const = default;
};

// Every payload file at its installed path, and every entry a run removes,
// sorted by path. `found` is the comparison of the installation with the
// deployed manifest of `manifest` (verify/installation_check.h), its
// finding paths below `root`; a file with no finding is unchanged, one
// "missing" is added, one with any other problem replaced; an "extra" entry
// inside a folder replaced whole (data/roots, data/templates) is removed,
// one elsewhere (bin) stays and is not listed. `keepConfig`: the run is an
// update and the configuration is there, so it is kept whatever it holds.
std::vector<FileChange> classifyFiles(const PayloadManifest& manifest, const CheckResult& found,
                                      std::string_view root, bool keepConfig);

// The counts and the bytes a run writes (added and replaced files).
struct FileSummary {
  std::uint64_t added = 0, replaced = 0, unchanged = 0, kept = 0, removed = 0;
  std::uint64_t bytesWritten = 0;

  [[nodiscard]] bool changes() const { return added + replaced + removed > 0; }
};
FileSummary summarise(const std::vector<FileChange>& files);

}  // namespace qv6
