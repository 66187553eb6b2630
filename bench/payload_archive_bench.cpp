// Times the payload archive reader on a finished image (bench/reader.sh):
//
//   qv6_payload_bench open IMAGE [RUNS]   open the archive RUNS times; print the
//                                         mean time and the bytes read per open
//   qv6_payload_bench copy IMAGE DEST [CHUNK]
//                                         copy the tree data/linux_amd64 to DEST
//                                         in chunks of CHUNK bytes (32 KiB)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "archive/payload_archive.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes this process has read so far (read, pread, and friends).
long long bytesRead() {
  // The file holds pairs of a key with its colon and a number, so the loop reads them in turn.
  // rchar counts bytes passed to read calls, whether they came from the disk or the page cache.
  // The result is -1 when the file can't be read or lacks the key.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Ends the process when the image can't be opened, so callers use the result without a check.
std::shared_ptr<const qv6::UniqueFd> openImage(const char* path) {
  auto fd = qv6::openFile(path, O_RDONLY);
  if (!fd) {
    fmt::print(stderr, "{}\n", fd.error().text());
    std::exit(1);
  }
  return std::make_shared<const qv6::UniqueFd>(std::move(*fd));
}

// The runs share one descriptor opened before the clock starts, so the cost of opening the image
// file itself stays out of the mean.
int benchOpen(const char* image, int runs) {
  auto fd = openImage(image);
  std::size_t entries = 0;
  const long long before = bytesRead();
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto tree = qv6::openPayloadArchive(fd);
    if (!tree) {
      fmt::print(stderr, "{}\n", tree.error().text());
      return 1;
    }
    if (i == 0) {
      // Counted once, outside the question of speed: the size of the tree.
      std::vector<std::string> folders{""};
      // Walks the tree with a stack instead of recursion. Paths are relative to the root, whose
      // own path is empty; its children therefore get no leading slash.
      while (!folders.empty()) {
        std::string folder = folders.back();
        folders.pop_back();
        auto listed = (*tree)->list(folder);
        if (!listed) return 1;
        for (const auto& entry : *listed) {
          ++entries;
          if (entry.isDir) folders.push_back(folder.empty() ? entry.name : folder + "/" + entry.name);
        }
      }
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  fmt::print("entries {}  open {:.3f} ms  read per open {} bytes\n", entries, ms, (bytesRead() - before) / runs);
  return 0;
}

// Copies one folder and calls itself for each folder in it, adding to the same byte count
// throughout. A target folder that already exists is accepted and files in it are overwritten. The
// first failure ends the whole copy and leaves what was written so far.
bool copyTree(const qv6::PayloadTree& tree, const std::string& from, const std::string& to, std::size_t chunk,
              std::uint64_t& bytes) {
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return false;
  auto listed = tree.list(from);
  if (!listed) return false;
  for (const auto& entry : *listed) {
    const std::string source = from.empty() ? entry.name : from + "/" + entry.name;
    const std::string target = to + "/" + entry.name;
    if (entry.isDir) {
      if (!copyTree(tree, source, target, chunk, bytes)) return false;
      continue;
    }
    auto file = tree.open(source);
    auto out = qv6::openFile(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file || !out) return false;
    // A chunk may come back shorter than asked for, so only a count of 0 ends the file.
    for (;;) {
      auto n = (*file)->copyChunkTo(out->get(), chunk);
      if (!n) {
        fmt::print(stderr, "{}: {}\n", source, n.error().text());
        return false;
      }
      if (*n == 0) break;
      bytes += *n;
    }
  }
  return true;
}

int benchCopy(const char* image, const char* dest, std::size_t chunk) {
  auto root = qv6::openPayloadArchive(openImage(image));
  if (!root) {
    fmt::print(stderr, "{}\n", root.error().text());
    return 1;
  }
  // Taking the subtree first makes the paths in copyTree start below data/linux_amd64, so DEST
  // receives its content without those two folders.
  auto tree = (*root)->sub("data/linux_amd64");
  if (!tree) return 1;
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  if (!copyTree(**tree, "", dest, chunk, bytes)) return 1;
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("copied {} bytes in {:.3f} s\n", bytes, s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // RUNS defaults to 20. The copy mode checks for an exact argument count, so a surplus argument
  // leads to the usage text and exit status 2.
  if (mode == "open" && argc >= 3) return benchOpen(argv[2], argc > 3 ? std::atoi(argv[3]) : 20);
  if (mode == "copy" && (argc == 4 || argc == 5)) {
    return benchCopy(argv[2], argv[3], argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 32 * 1024);
  }
  fmt::print(stderr, "usage: qv6_payload_bench open IMAGE [RUNS] | copy IMAGE DEST [CHUNK]\n");
  return 2;
}
