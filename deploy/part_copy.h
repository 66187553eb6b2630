// Copying one payload file whose content is split into independent parts
// (a large Zstandard entry of several frames) on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "deploy/thread_budget.h"

namespace qv6 {

// Copies `parts` of `file` (PayloadFile::parts) into the regular file `fd`,
// each written at its offset: on the calling thread, on helper threads
// started on the free shares of `budget` (tried again after each part, as
// shares come free), and on any thread of the budget that waits meanwhile.
// `progress` is called on the calling thread only, with the bytes of the
// parts finished since its last call. The first failure stops the parts
// not yet started and is returned once the parts in flight have ended; a
// signal that stops the run (interruption()) does the same with its error.
Error copyFileParts(const PayloadFile& file, const std::vector<PayloadPart>& parts, int fd, ThreadBudget& budget,
                    const std::function<void(std::uint64_t)>& progress);

}  // namespace qv6
