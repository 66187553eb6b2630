/*
 * Joins the payload manifest with the findings of a comparison, using the installed path as the
 * key. classifyFiles first indexes the findings by path relative to the root, noting removals on
 * the way, then gives each manifest file one action and sorts the result. summarise reduces that
 * list to counts and bytes.
 */
#include "flows/file_plan.h"

#include <algorithm>
#include <map>

#include "host/layout.h"

namespace qv6 {

std::string_view fileActionName(FileAction action) {
  switch (action) {
    case FileAction::Added: return "added";
    case FileAction::Replaced: return "replaced";
    case FileAction::Unchanged: return "unchanged";
    case FileAction::Kept: return "kept";
    case FileAction::Removed: return "removed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return "replaced";
}

namespace {

// True when `path` lies in a folder that every run replaces whole.
bool inReplacedTree(std::string_view path) {
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    if (place.placement != layout::Placement::Tree) continue;
    // The character after the prefix must be a slash: "data/roots" covers "data/roots/a", but
    // neither "data/roots2/a" nor itself. The size test keeps the index in range.
    if (path.starts_with(place.installed) && path.size() > place.installed.size() &&
        path[place.installed.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<FileChange> classifyFiles(const PayloadManifest& manifest, const CheckResult& found,
                                      std::string_view root, bool keepConfig) {
  const std::string prefix = std::string(root) + "/";
  // Points into found.findings, which must stay unchanged while the map is in use.
  std::map<std::string, const std::vector<std::string>*, std::less<>> problems;
  std::vector<FileChange> out;
  for (const Finding& finding : found.findings) {
    if (!finding.path.starts_with(prefix)) continue;  // the unit files and the setup program
    const std::string relative = finding.path.substr(prefix.size());
    problems[relative] = &finding.problems;
    const bool extra = std::find(finding.problems.begin(), finding.problems.end(), "extra") != finding.problems.end();
    if (extra && inReplacedTree(relative)) out.push_back({.path = relative, .action = FileAction::Removed});
  }
  for (const ManifestFile& file : manifest.files) {
    FileChange change{.path = layout::installedPathOf(file.path), .size = file.size};
    const layout::PayloadPlace* place = layout::placeOf(file.path);
    auto it = problems.find(change.path);
    // The order of the tests decides: a kept configuration is Kept even when it is missing or
    // differs, and "missing" wins over other problems of the same file.
    if (keepConfig && place != nullptr && place->placement == layout::Placement::Config) {
      change.action = FileAction::Kept;
    } else if (it == problems.end() || it->second->empty()) {
      change.action = FileAction::Unchanged;
    } else if (std::find(it->second->begin(), it->second->end(), "missing") != it->second->end()) {
      change.action = FileAction::Added;
    } else {
      change.action = FileAction::Replaced;
    }
    out.push_back(std::move(change));
  }
  // The removals were added ahead of the manifest files; sorting puts them in their places among
  // them.
  std::sort(out.begin(), out.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  return out;
}

FileSummary summarise(const std::vector<FileChange>& files) {
  FileSummary summary;
  for (const FileChange& file : files) {
    switch (file.action) {
      case FileAction::Added: ++summary.added; summary.bytesWritten += file.size; break;
      case FileAction::Replaced: ++summary.replaced; summary.bytesWritten += file.size; break;
      case FileAction::Unchanged: ++summary.unchanged; break;
      case FileAction::Kept: ++summary.kept; break;
      case FileAction::Removed: ++summary.removed; break;
    }
  }
  return summary;
}

}  // namespace qv6
