// The `install` driver: log, banner, lock, signature, payload, then a new
// installation or a maintenance.
#pragma once

namespace qv6 {

// The whole work of `install`: log set-up, banner, self-signature check,
// payload, then a new installation or a maintenance. Returns the exit status.
int InstallOrUpdate();

// True when the run is a maintenance: the update or repair flag is set, or
// both installed server programs exist.
bool sysIsUpdate();

}  // namespace qv6
