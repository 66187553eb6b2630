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

#include <string>

#include "base/error.h"

namespace qv6 {

// Removes `path` and everything below it. A missing path is success.
// Otherwise everything that can be removed is removed and the first error
// met is returned, its text naming the call and the path
// ("unlinkat /x/y: permission denied").
Error removeTree(const std::string& path);

}  // namespace qv6
