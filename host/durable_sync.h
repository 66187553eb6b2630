// The durability step of a run: what it wrote reaches the disk before the
// run journal records the run as ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv6 {

// One syncfs(2) per file system that holds one of `paths` (paths on the same
// file system share one call; a path that cannot be opened, missing or not
// a folder, is skipped). The first error met, "syncfs <path>: <reason>", after
// trying every file system.
Error syncFileSystems(const std::vector<std::string>& paths);

}  // namespace qv6
