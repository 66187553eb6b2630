// Copying one payload file whose content is split into independent parts
// (a large Zstandard entry of several frames) on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "archive/payload_tree.h"
#include "base/error.h"

namespace qv6 {

// Copies `parts` of `file` (PayloadFile::parts) into the regular file `fd`,
// each written at its offset, on up to `threads` threads: the calling thread
// and helpers with the stop signals blocked. `progress` is called on the
// calling thread only, with the bytes of the parts finished since its last
// call. The first failure stops the parts not yet started and is returned
// once the parts in flight have ended; a signal that stops the run
// (interruption()) does the same with its error.
Error copyFileParts(const PayloadFile& file, const std::vector<PayloadPart>& parts, int fd, unsigned threads,
                    const std::function<void(std::uint64_t)>& progress);

}  // namespace qv6
