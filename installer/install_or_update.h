#pragma once

namespace qv6 {

// The whole work of `install`: log set-up, banner, self-signature check,
// payload, then a new installation or a maintenance. Returns the exit status.
int InstallOrUpdate();

}  // namespace qv6
