// The one recursive removal of the program: the deployed web roots and
// templates before they are copied again, and the whole installation root
// on rollback and uninstall.
//
// The walk works relative to open folder descriptors and never follows a
// symbolic link: a link anywhere in the tree, the top included, is removed
// as a link and its target is left alone. It does not descend into another
// mounted file system (a different device, or a mount root such as a bind
// mount of the same device); such a mount point is left in place and
// reported as "unlinkat <path>: device or resource busy". Nothing outside
// the tree is touched.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv6 {

// Removes `path` and everything below it. A missing path is success.
// Otherwise everything that can be removed is removed and the first error
// met is returned, its text naming the call and the path
// ("unlinkat /x/y: permission denied").
Error removeTree(const std::string& path);

// Tells whether the entry at a path relative to the folder of a selective
// removal ("data", "data/db/x") was there before, and so must stay.
using ExistedBefore = std::function<bool(std::string_view relative)>;

// Removes below the folder `path` every entry that `existedBefore` does not
// name, each with everything below it (as removeTree does), and enters the
// folders it names to do the same there. `path` itself and every entry it
// names stay, even when emptied. Links are never followed; a folder that
// existed before and is the root of another mounted file system is not
// entered ("<path>: a mount point, not entered"), since what existed in it
// was not recorded. A missing `path` is success; otherwise the first error
// met, after removing all it could.
Error removeCreatedBelow(const std::string& path, const ExistedBefore& existedBefore);

// The entries below the folder `path` as paths relative to it ("data",
// "data/db"), in ascending byte order, found the way the removals walk:
// links are listed and never followed, and the root of another mounted file
// system is listed but not entered. The first error met (an unreadable
// folder) fails the whole listing.
Result<std::vector<std::string>> listBelow(const std::string& path);

// Whether the folder `path` (not followed when a link) is the root of a
// mounted file system: on another device than its parent, or a mount root
// of the same device (a bind mount). Errors of the status calls.
Result<bool> isMountRoot(const std::string& path);

}  // namespace qv6
