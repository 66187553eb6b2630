// Sets the process umask for the lifetime of the object and restores the
// previous one afterwards.
#pragma once

#include <sys/stat.h>

namespace qv6::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of `path` (symbolic links followed); -1 when missing.
inline int modeOf(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace qv6::testing
