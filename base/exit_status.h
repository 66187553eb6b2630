// Exit statuses of the program's commands.
//
// `install` and `uninstall` end with kExitSuccess or kExitFailure. `status`
// and `verify` follow the LSB status commands: kExitFailure there means
// "installed, but not as it should be" (a service not active or a run
// interrupted; a file that differs), kExitNotInstalled and kExitUnknown
// have their own meanings. The numbers are part of the program's interface
// (README, "Exit status"; the manual page).
#pragma once

namespace qv6 {

inline constexpr int kExitSuccess = 0;

// install, uninstall: a parse error, a refused run or a fatal step.
// status: installed, but a service is not active or a run did not end.
// verify: something differs.
inline constexpr int kExitFailure = 1;

// status, verify: Quorvane is not installed.
inline constexpr int kExitNotInstalled = 3;

// status, verify: the state cannot be told (not root, the record or the
// journal unreadable, an installation without a record to check against).
inline constexpr int kExitUnknown = 4;

}  // namespace qv6
