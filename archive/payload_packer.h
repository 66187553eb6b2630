// The build's payload packer: appends the payload tree to the linked program
// as a ZIP archive laid out like a self-extracting archive (every offset
// counted from the start of the file, the central directory at the end,
// ZIP64 records where sizes, offsets or counts need them).
//
// Each file is compressed on its own as one Zstandard frame (ZIP method 93)
// that declares its content size and carries a checksum, and is kept stored
// when compression saves less than 5 %. Info-ZIP's zip cannot write method
// 93, hence a packer of our own; `unzip -l` lists the result, but unzip
// cannot test or extract the compressed entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv6::pack {

struct PackOptions {
  int level = 19;          // Zstandard level of every compressed entry
  bool storeAll = false;   // keep every entry stored
  // Sees each compressed entry's name, frame and declared content size just
  // before they are written; tests use it to make damaged archives.
  std::function<void(const std::string& name, std::string& frame, std::uint64_t& size)> beforeWrite;
  // Files made by the build (name, content), written after the listed
  // entries, with mode 0644 and the earliest ZIP time: the payload manifest.
  std::vector<std::pair<std::string, std::string>> generated;
};

// Writes `program` followed by the archive of `names` (paths below
// `payloadDir`, folders ending in "/" or named as folders on disk) to
// `output`, in the order given. An error names the file that failed.
Error packPayload(const std::string& program, const std::string& payloadDir, const std::vector<std::string>& names,
                  const std::string& output, const PackOptions& options = {});

// CRC-32 (ISO 3309, as ZIP uses it) of `size` bytes, continuing from `crc`.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace qv6::pack
