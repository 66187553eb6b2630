// The payload tree read from a ZIP archive at the end of a file.
//
// The payload travels inside the setup program's own executable as a ZIP
// archive appended to the ELF image, laid out like a self-extracting archive:
// the central directory at the end of the file and every offset counted from
// the start of the file, so `unzip -l` lists the finished program. ZIP was
// chosen over a format of our own because standard tools can list it. An
// entry is stored, and then goes from the image to its destination with
// copy_file_range(2) without passing through the program's memory, or
// Zstandard-compressed (method 93, one frame that declares the content size
// and carries a checksum), and then is decompressed through small bounded
// buffers. Frames may use the archive's dictionary, the stored top-level
// entry kDictionaryEntry. Sizes in the tree are content sizes. ZIP64
// records are understood, so payloads past 4 GiB or 65,535 entries work.
//
// Opening reads the end records, the central directory and each entry's
// local header, never file data. Everything that is wrong with the archive
// is found then, so that a payload that opens can be deployed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace qv6 {

// The Zstandard dictionary that frames of the archive may use: a stored
// top-level entry of at most kMaxDictionarySize bytes.
inline constexpr std::string_view kDictionaryEntry = "zstd.dict";
inline constexpr std::uint64_t kMaxDictionarySize = 1024 * 1024;

// The tree of the archive at the end of `image`, which the tree keeps open
// for as long as it or anything opened from it lives. The root holds the
// archive's top-level entries ("data"). Returns an error starting with
// "payload archive: " that names the defect when the archive is malformed:
// truncated, an offset or size outside the file, overlapping entries, an
// absolute path or one containing "..", a duplicate name, a NUL in a name, a
// compression method other than stored or Zstandard, an encrypted entry, a
// dictionary entry that is compressed, too large or no Zstandard dictionary. A
// damaged compressed entry is found when it is copied: its copy fails with
// an error starting with "decompress <entry>: ".
Result<std::unique_ptr<PayloadTree>> openPayloadArchive(std::shared_ptr<const UniqueFd> image);

}  // namespace qv6
