// A temporary folder for a test, removed with everything below it.
#pragma once

#include <string>

namespace qv6::testing {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated).
void writeFile(const std::string& path, const std::string& content);
// The whole content of `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace qv6::testing
