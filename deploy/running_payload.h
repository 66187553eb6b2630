// The payload carried in the running program's own image.
#pragma once

#include <memory>

#include "archive/payload_manifest.h"
#include "archive/payload_tree.h"
#include "base/error.h"

namespace qv6 {

// The payload tree of the running program: the folder "data/linux_amd64" of
// the archive carried in its image. Errors: the image's open error, a
// malformed archive ("payload archive: ..."), or
// "open data/linux_amd64: no such file or directory".
Result<std::unique_ptr<PayloadTree>> openPayloadTree();

// The payload manifest carried beside that tree (entry "manifest.json" of
// the archive). Errors: those of the archive, the entry's open or read
// error, or the parser's "payload manifest: ..." refusal.
Result<PayloadManifest> readPayloadManifest();

// The whole content of the file `path` of `tree`, read through a memory file.
// For small entries only (the manifest).
Result<std::string> readPayloadFile(const PayloadTree& tree, std::string_view path);

}  // namespace qv6
