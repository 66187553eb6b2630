// The `uninstall` driver and the removal sequence.
#pragma once

namespace qv6 {

// The whole work of `uninstall`: log set-up, banner, confirmation, removal of
// every unit and of the installation root. Returns the exit status.
int Uninstall();

}  // namespace qv6
