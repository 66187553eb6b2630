// The payload carried in the running program's own image.
#pragma once

#include <memory>

#include "archive/payload_tree.h"
#include "base/error.h"

namespace qv6 {

// The payload tree of the running program: the folder "data/linux_amd64" of
// the archive carried in its image. Errors: the image's open error, a
// malformed archive ("payload archive: ..."), or
// "open data/linux_amd64: no such file or directory".
Result<std::unique_ptr<PayloadTree>> openPayloadTree();

}  // namespace qv6
