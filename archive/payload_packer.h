// The build's payload packer: appends the payload tree to the linked program
// as a ZIP archive laid out like a self-extracting archive (every offset
// counted from the start of the file, the central directory at the end,
// ZIP64 records where sizes, offsets or counts need them).
//
// Each file is compressed on its own (ZIP method 93) and is kept stored when
// compression saves less than 5 %. A file of up to kSplitThreshold bytes is
// one Zstandard frame that declares its content size and carries a
// checksum; a larger one is split into the fewest independent frames of at
// most kFrameContent bytes, of equal size, each declaring its size and
// carrying a checksum, followed by a seek table in a skippable frame (the
// zstd seekable format): the entry stays one Zstandard stream that `zstd -d`
// decompresses whole, and the program can decompress its frames on several
// threads at once. Where the payload holds enough small files, a Zstandard
// dictionary is trained on them and stored, uncompressed, as the top-level
// entry "zstd.dict"; their frames are compressed with it (`zstd -d -D
// zstd.dict` decompresses them). Frames are compressed on all processors;
// the archive does not depend on how many there are. Info-ZIP's zip cannot
// write method 93, hence a packer of our own; `unzip -l` lists the result,
// but unzip cannot test or extract the compressed entries.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv6::pack {

// Files larger than this are split into frames of at most kFrameContent
// bytes. Every frame restarts the compressor's history: on programs of the
// production shape, 8 MiB frames came out 0.7 % larger than one frame per
// file, while 16 MiB frames of equal size are as small (a fresh frame suits
// each part of a program as well as a long history does). 16 MiB still
// gives a 100 MB program seven frames to spread over the threads, and a
// 1 GB one sixty-four.
inline constexpr std::uint64_t kSplitThreshold = 16 * 1024 * 1024;
inline constexpr std::uint64_t kFrameContent = 16 * 1024 * 1024;

// The dictionary: at most kDictionarySize bytes, trained on the files of at
// most kDictionaryFileLimit bytes, and only when they hold at least
// kDictionarySamples times its size (on less, as on the demo payload, a
// dictionary costs more than it saves). On a payload of the production
// shape (1,622 such files, 65 MB) a 256 KiB dictionary saves 1.37 MB net of
// its own size, 128 KiB and 512 KiB ones 1.32 and 1.33 MB: the history a
// solid archive shares between files, given to every small file's frame.
inline constexpr std::uint64_t kDictionarySize = 256 * 1024;
inline constexpr std::uint64_t kDictionaryFileLimit = 1024 * 1024;
inline constexpr std::uint64_t kDictionarySamples = 20;

struct PackOptions {
  int level = 19;          // Zstandard level of every compressed entry
  bool storeAll = false;   // keep every entry stored
  std::uint64_t splitThreshold = kSplitThreshold;
  std::uint64_t frameContent = kFrameContent;
  std::uint64_t dictionarySize = kDictionarySize;  // 0: no dictionary
  std::uint64_t dictionaryFileLimit = kDictionaryFileLimit;
  unsigned threads = 0;    // compressing threads; 0: one per processor
  // The time of every entry; without it each entry has its file's
  // modification time.
  std::optional<std::time_t> time;
  // Sees each compressed entry's name, data (its frame, or its frames and
  // seek table) and declared content size, and the dictionary entry, just
  // before they are written; tests use it to make damaged archives.
  std::function<void(std::string& name, std::string& data, std::uint64_t& size)> beforeWrite;
  // Files made by the build (name, content), written after the listed
  // entries, with mode 0644 and the earliest ZIP time: the payload manifest.
  std::vector<std::pair<std::string, std::string>> generated;
};

// Writes `program` followed by the archive of `names` (paths below
// `payloadDir`, folders ending in "/" or named as folders on disk) to
// `output`, in the order given; a folder gets an entry of its own only when
// nothing listed lies below it. An error names the file that failed.
Error packPayload(const std::string& program, const std::string& payloadDir, const std::vector<std::string>& names,
                  const std::string& output, const PackOptions& options = {});

}  // namespace qv6::pack
