// libFuzzer target: the payload archive reader on arbitrary bytes.
//
// The bytes are the whole "image"; a tree that opens is walked completely,
// every file listed, stat'ed, opened and copied to /dev/null, so that what
// the reader accepts is also read to its end: streamed in chunks, and, for a
// file split into frames (a seek table), frame by frame as well, the last
// frame first.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/payload_archive.h"
#include "base/unique_fd.h"

namespace {

int g_sink = -1;

void walk(const qv6::PayloadTree& tree, const std::string& path, int depth) {
  if (depth > 64) return;
  auto entries = tree.list(path);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string child = path == "." ? entry.name : path + "/" + entry.name;
    (void)tree.stat(child);
    if (entry.isDir) {
      walk(tree, child, depth + 1);
      if (auto sub = tree.sub(child)) (void)(*sub)->list(".");
      continue;
    }
    auto file = tree.open(child);
    if (!file) continue;
    for (;;) {
      auto copied = (*file)->copyChunkTo(g_sink, 1 << 16);
      if (!copied || *copied == 0) break;
    }
    auto split = tree.open(child);
    if (!split) continue;
    auto parts = (*split)->parts();
    if (!parts) continue;
    for (std::size_t i = parts->size(); i-- > 0;) (void)(*split)->copyPartTo(i, g_sink);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_sink < 0) g_sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int raw = ::memfd_create("qv6-fuzz-image", MFD_CLOEXEC);
  if (raw < 0) return 0;
  auto image = std::make_shared<const qv6::UniqueFd>(raw);
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(raw, data + written, size - written);
    if (n <= 0) return 0;
    written += static_cast<std::size_t>(n);
  }
  auto tree = qv6::openPayloadArchive(image);
  if (tree) walk(**tree, ".", 0);
  return 0;
}
