// Secret values on the command line, hidden from other readers of it.
//
// The kernel shows a process's arguments to every user (ps, /proc/PID/cmdline)
// and the system journal stores them with each entry (_CMDLINE). Once the
// arguments are copied for the parser, the value of every secret flag is
// overwritten in place with '*', so those readers see "--sapass ********"
// (as many stars as the value had characters) instead of the password.
#pragma once

#include <span>

namespace qv6 {

// Overwrites, in `argv` itself, the values of the secret flags: "--sapass
// VALUE" and "--sapass=VALUE".
void hideSecretArguments(std::span<char*> argv);

}  // namespace qv6
