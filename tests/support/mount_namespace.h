// Runs test code in a child process with a private mount namespace, so that
// whatever it mounts is private to it and vanishes when it ends.
#pragma once

#include <functional>

namespace qv6::testing {

// The exit status of `body`, run in the child (it must not use gtest
// assertions; it reports through its status and stderr). 77 means the
// namespace could not be made (not root, or no unshare allowed), which tests
// treat as a reason to skip; 128 means the child did not exit normally.
int inPrivateMountNamespace(const std::function<int()>& body);

}  // namespace qv6::testing
