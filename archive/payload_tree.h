// The payload tree: the read-only file tree that the setup program carries
// inside its own executable.
//
// Paths are slash-separated and relative to the tree's root ("roots",
// "roots/admin/index.html"); the root itself is "" or ".". Folder listings
// come in ascending byte order of the names. File content is read as a
// stream, one bounded chunk at a time, straight into a destination
// descriptor, so nothing of the payload is held in memory beyond one chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv6 {

struct PayloadEntryInfo {
  std::string name;         // last path element; "." for the root
  std::uint64_t size = 0;   // content bytes of a file, 0 for a folder
  bool isDir = false;
  unsigned mode = 0;        // permission bits the packer recorded (those of the manifest); 0: none recorded
};

// A piece of a file's content that can be copied on its own: `size` bytes
// at `offset` of the content.
struct PayloadPart {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// An open payload file, read from its start to its end, or part by part.
class PayloadFile {
 public:
  virtual ~PayloadFile() = default;

  [[nodiscard]] virtual PayloadEntryInfo info() const = 0;

  // Copies the next at most `max` bytes of content into `outFd` at its
  // current offset. Returns the number of bytes copied, 0 at the end.
  virtual Result<std::size_t> copyChunkTo(int outFd, std::size_t max) = 0;

  // The parts of the content that copyPartTo copies independently of each
  // other, in content order, covering it without gaps; empty for a file
  // that is copied as a whole with copyChunkTo only. Reading them checks
  // how the content is split: an error when that is damaged.
  virtual Result<std::vector<PayloadPart>> parts() { return std::vector<PayloadPart>{}; }

  // Copies part `index` of parts() into the regular file `outFd` at the
  // part's offset (pwrite: the descriptor's own offset is neither used nor
  // moved). Different parts may be copied at once from several threads;
  // copyChunkTo must not run meanwhile.
  [[nodiscard]] virtual Error copyPartTo(std::size_t /*index*/, int /*outFd*/) const {
    return Error("copy: the file is not split into parts");
  }
};

class PayloadTree {
 public:
  virtual ~PayloadTree() = default;

  // Opens a file; an error for a folder or a missing path.
  [[nodiscard]] virtual Result<std::unique_ptr<PayloadFile>> open(std::string_view path) const = 0;

  // The entries of a folder in ascending byte order of their names.
  [[nodiscard]] virtual Result<std::vector<PayloadEntryInfo>> list(std::string_view path) const = 0;

  // Name, size and kind of an entry.
  [[nodiscard]] virtual Result<PayloadEntryInfo> stat(std::string_view path) const = 0;

  // The tree rooted at the folder `path`, sharing this tree's data.
  [[nodiscard]] virtual Result<std::unique_ptr<PayloadTree>> sub(std::string_view path) const = 0;
};

}  // namespace qv6
