// The benchmark payload: a synthetic tree of the production payload's exact
// shape (data/linux_amd64 with its programs, web roots and templates).
//
// The tree is first planned (every folder, every file with its size and kind
// of content, all from a seed) and then written. Planning at full size and
// writing at a scale keeps the file and folder counts of production while
// shrinking the bytes for quick runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bench/payload_content.h"

namespace qv6::bench {

struct PlannedFile {
  std::string path;  // relative to data/linux_amd64
  std::uint64_t size = 0;  // at full size
  Content content = Content::Prose;
};

struct PayloadPlan {
  // Every folder below data/linux_amd64, each after its parent.
  std::vector<std::string> folders;
  std::vector<PlannedFile> files;
};

// Files, folders and bytes of file content in a tree.
struct TreeFigures {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
  bool operator==(const TreeFigures&) const = default;
};

// A part of the payload whose production figures the plan must meet: its
// path relative to data/linux_amd64 ("" for the whole tree, counted with the
// folders data and data/linux_amd64) and its figures, folders counted below it.
struct ShapeTarget {
  std::string_view path;
  TreeFigures figures;
};

// The production figures, whole tree first.
const std::vector<ShapeTarget>& productionShape();

// The full-size plan for `seed`; an error names the figure it misses (which
// would be a fault of the planner, not of the seed).
Result<PayloadPlan> planPayload(std::uint64_t seed);

// A full-size byte count shrunk by `scale` (0 < scale <= 1), rounded to the
// nearest byte; the count itself at scale 1.
std::uint64_t scaledSize(std::uint64_t size, double scale);

// What the plan puts at `path` ("" for the whole tree) when written at
// `scale`, counted as productionShape() counts.
TreeFigures plannedFigures(const PayloadPlan& plan, std::string_view path, double scale);

// Writes the plan at `scale` to outDir/data/linux_amd64. outDir/data must not
// exist yet (a half-written or foreign tree is never mixed in). The content
// of each file depends only on the seed, its path and its written size.
Error writePayload(const PayloadPlan& plan, const std::string& outDir, double scale, std::uint64_t seed);

// Counts what is below `dir` (not `dir` itself) without following links.
Result<TreeFigures> measureTree(const std::string& dir);

// Measures the tree written to outDir and compares every figure of
// productionShape() with the plan at `scale`; the error lists the figures
// that differ.
Error checkWrittenPayload(const PayloadPlan& plan, const std::string& outDir, double scale);

}  // namespace qv6::bench
