// qv6-pack PROGRAM PAYLOAD_DIR NAMES OUTPUT [--stored] [--level N] [--version V] [--time SECONDS] [--threads N]
//           [--dictionary BYTES]
// Appends the payload entries listed in NAMES (one path below PAYLOAD_DIR a
// line) to PROGRAM, then the payload manifest of product version V (default
// the build's), and writes the result to OUTPUT. --time gives every entry
// that time (seconds since 1970) instead of its file's; --threads caps the
// compressing threads (default: one per processor; the output is the same);
// --dictionary sets the largest dictionary for the small files (default
// 256 KiB; 0: none).
// A build tool, run by the packing step; never shipped.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "archive/payload_manifest.h"
#include "archive/payload_packer.h"
#include "base/version.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qv6-pack PROGRAM PAYLOAD_DIR NAMES OUTPUT [--stored] [--level N] [--version V] "
                 "[--time SECONDS] [--threads N] [--dictionary BYTES]\n");
    return 2;
  }
  qv6::pack::PackOptions options;
  std::string version(qv6::kProductVersion);
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stored") {
      options.storeAll = true;
    } else if (arg == "--level" && i + 1 < argc) {
      options.level = std::stoi(argv[++i]);
    } else if (arg == "--version" && i + 1 < argc) {
      version = argv[++i];
    } else if (arg == "--time" && i + 1 < argc) {
      options.time = static_cast<std::time_t>(std::stoll(argv[++i]));
    } else if (arg == "--dictionary" && i + 1 < argc) {
      options.dictionarySize = std::stoull(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "qv6-pack: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::ifstream list(argv[3]);
  if (!list) {
    std::fprintf(stderr, "qv6-pack: cannot read %s\n", argv[3]);
    return 1;
  }
  std::vector<std::string> names;
  for (std::string line; std::getline(list, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) line.resize(tab);
    if (!line.empty()) names.push_back(line);
  }
  auto manifest = qv6::buildPayloadManifest(argv[2], names, version);
  if (!manifest) {
    std::fprintf(stderr, "qv6-pack: %s\n", manifest.error().text().c_str());
    return 1;
  }
  options.generated.emplace_back(qv6::kManifestEntry, qv6::manifestToJson(*manifest));
  if (auto err = qv6::pack::packPayload(argv[1], argv[2], names, argv[4], options)) {
    std::fprintf(stderr, "qv6-pack: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
