// The database snapshot of an update on a tree anywhere, for
// bench/snapshot.sh:
//
//   qv6_snapshot_bench ROOT
//       takes the snapshot of ROOT/data/db into ROOT/.qv6-snapshot as an
//       update does (durable when it returns), prints one line
//       "<seconds> <reflink|copy> <bytes>", then removes the snapshot
//       (not timed).
#include <chrono>
#include <cstdio>
#include <string>

#include "deploy/snapshot.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv6_snapshot_bench ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  const auto start = std::chrono::steady_clock::now();
  auto taken = qv6::takeSnapshot(root, {"data/db"}, {});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!taken) {
    std::fprintf(stderr, "%s\n", taken.error().text().c_str());
    return 1;
  }
  std::printf("%.3f %s %llu\n", took.count(), taken->method == qv6::CloneMethod::Reflink ? "reflink" : "copy",
              static_cast<unsigned long long>(taken->bytes));
  if (auto err = qv6::removeSnapshot(root)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
