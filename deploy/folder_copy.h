// Copying a payload folder onto the host with several files in flight.
//
// The walk is planned first, as the serial depth-first walk would meet it:
// entering a folder, each file, leaving a folder. The main thread makes the
// folders and hands files to worker threads a few steps ahead, then retires
// the steps strictly in walk order: every log line and every change of the
// bar happens there, in the same order and with the same text as a serial
// walk. The first failure in walk order is the one reported, with one line
// per enclosing folder.
//
// Nothing that was on the host before is touched ahead of its turn: a file
// whose destination already exists is copied only once every step before it
// has succeeded. After a failure no further file is started, the files in
// flight are let finish, and whatever the copies after the failure made new
// (files, then folders, in reverse order) is removed, so the host holds what
// the serial walk would have left.
#pragma once

#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "console/progress_bar.h"

namespace qv6 {

// Files handed to the workers ahead of the oldest unfinished step, per
// worker thread.
inline constexpr unsigned kFilesAheadPerWorker = 4;

// Copies the payload folder `source` into the host folder `destination`
// (made with missing parents) with up to `workers` files in flight; 0 or 1
// copies on the calling thread alone. Signals are blocked in the worker
// threads, so they reach the calling thread as they would without them.
Error copyFolder(const PayloadTree& payload, ProgressBar& bar, std::string_view source,
                 const std::string& destination, unsigned workers);

}  // namespace qv6
