// Whether the program runs as root (the real user ID).
#pragma once

namespace qv6 {

// True when the real user ID of the process is 0. A program whose effective
// user ID alone was raised to 0 is not root here.
bool CheckSudo();

}  // namespace qv6
