// qv6_make_payload: writes a synthetic payload tree of the production shape
// for the benchmark (bench/run.sh), then measures what it wrote.
//
//   qv6_make_payload --out DIR [--seed N] [--scale F]
#include <cstdint>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bench/make_payload.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes DIR/data/linux_amd64: a synthetic payload of the production shape"};
  std::string out;
  std::uint64_t seed = 1;
  double scale = 1.0;
  app.add_option("--out", out, "Folder to write data/linux_amd64 into (data must not exist yet)")->required();
  app.add_option("--seed", seed, "Seed of the names, sizes and content");
  app.add_option("--scale", scale, "Shrink every byte count by this factor, keeping the counts")
      ->check(CLI::Range(0.0, 1.0));
  CLI11_PARSE(app, argc, argv);
  // CLI::Range accepts both of its ends, so a scale of exactly 0 gets past the parser and is
  // turned away here; the plan functions need 0 < scale <= 1.
  if (scale <= 0.0) {
    fmt::print(stderr, "qv6_make_payload: --scale must be above 0\n");
    return 2;
  }

  auto plan = qv6::bench::planPayload(seed);
  if (!plan) {
    fmt::print(stderr, "qv6_make_payload: {}\n", plan.error().text());
    return 1;
  }
  // The seed is handed over a second time because the plan holds just paths, sizes and kinds; the
  // bytes of each file are drawn from the seed while writing.
  if (auto err = qv6::bench::writePayload(*plan, out, scale, seed)) {
    fmt::print(stderr, "qv6_make_payload: {}\n", err.text());
    return 1;
  }
  if (auto err = qv6::bench::checkWrittenPayload(*plan, out, scale)) {
    fmt::print(stderr, "qv6_make_payload: {}\n", err.text());
    return 1;
  }

  fmt::print("{}/data/linux_amd64 (seed {}, scale {}):\n", out, seed, scale);
  fmt::print("  {:<40} {:>6} {:>8} {:>12}\n", "part", "files", "folders", "bytes");
  // The rows come from the plan, which the check above has just matched against the tree on disk.
  // They overlap, since the first row already holds the others, so they don't add up.
  for (const auto& t : qv6::bench::productionShape()) {
    const auto f = qv6::bench::plannedFigures(*plan, t.path, scale);
    fmt::print("  {:<40} {:>6} {:>8} {:>12}\n", t.path.empty() ? "(whole tree)" : t.path, f.files, f.folders, f.bytes);
  }
  return 0;
}
