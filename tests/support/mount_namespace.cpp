/*
 * Forks a child, gives it a mount namespace of its own, runs the body there and passes its exit
 * status back through waitpid.
 */
#include "support/mount_namespace.h"

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv6::testing {

int inPrivateMountNamespace(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return 77;
  if (pid == 0) {
    // A new namespace can still share mount events with the old one; making the whole tree private
    // stops the body's mounts from spreading back.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 128;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace qv6::testing
