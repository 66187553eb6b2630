// qv6-pack PROGRAM PAYLOAD_DIR NAMES OUTPUT [--stored] [--level N] [--version V] [--time SECONDS] [--threads N]
//           [--dictionary BYTES] [--trust FILE]
// Appends the payload entries listed in NAMES (one path below PAYLOAD_DIR a
// line) to PROGRAM, then the payload manifest of product version V (default
// the build's), and writes the result to OUTPUT. --time gives every entry
// that time (seconds since 1970) instead of its file's; --threads caps the
// compressing threads (default: one per processor; the output is the same);
// --dictionary sets the largest dictionary for the small files (default
// 256 KiB; 0: none); --trust writes the trust text in FILE (the signing
// key and the release's rotation statements, verify/key_trust.h) into the
// program's trust block first.
// A build tool, run by the packing step; never shipped.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/payload_manifest.h"
#include "archive/payload_packer.h"
#include "base/version.h"
#include "verify/trust_block.h"

namespace {

std::string readWhole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// Writes `text` into the one trust block of `image`, NUL-padded. Fails when
// the image holds no block or two, or the text does not fit.
bool fillTrustBlock(std::string& image, const std::string& text) {
  const std::size_t at = image.find(qv6::kTrustBlockMagic);
  const std::size_t textAt = at + qv6::kTrustBlockMagic.size();
  const std::size_t room = qv6::kTrustBlockSize - qv6::kTrustBlockMagic.size();
  if (at == std::string::npos || image.find(qv6::kTrustBlockMagic, at + 1) != std::string::npos) {
    std::fprintf(stderr, "qv6-pack: the program must hold exactly one trust block\n");
    return false;
  }
  if (at + qv6::kTrustBlockSize > image.size() || text.size() >= room || text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "qv6-pack: the trust text (%zu bytes) does not fit the trust block\n", text.size());
    return false;
  }
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(textAt), room, '\0');
  std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(textAt));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qv6-pack PROGRAM PAYLOAD_DIR NAMES OUTPUT [--stored] [--level N] [--version V] "
                 "[--time SECONDS] [--threads N] [--dictionary BYTES] [--trust FILE]\n");
    return 2;
  }
  qv6::pack::PackOptions options;
  std::string version(qv6::kProductVersion);
  std::string trustFile;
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
    } else if (arg == "--trust" && i + 1 < argc) {
      trustFile = argv[++i];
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
  std::string program = argv[1];
  if (!trustFile.empty()) {
    bool ok = false;
    const std::string text = readWhole(trustFile, ok);
    bool imageOk = false;
    std::string image = readWhole(program, imageOk);
    if (!ok || !imageOk) {
      std::fprintf(stderr, "qv6-pack: cannot read %s or %s\n", trustFile.c_str(), program.c_str());
      return 1;
    }
    if (!fillTrustBlock(image, text)) return 1;
    program = std::string(argv[4]) + ".program";
    std::ofstream out(program, std::ios::binary | std::ios::trunc);
    out << image;
    if (!out.flush()) {
      std::fprintf(stderr, "qv6-pack: cannot write %s\n", program.c_str());
      return 1;
    }
  }
  const auto err = qv6::pack::packPayload(program, argv[2], names, argv[4], options);
  if (!trustFile.empty()) std::remove(program.c_str());
  if (err) {
    std::fprintf(stderr, "qv6-pack: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
