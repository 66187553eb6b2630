/*
 * Turns the lasting state of a sandboxed host into a map of strings, so that two moments can be
 * compared with plain equality, and checks that a run's log is complete. The walk passes each path
 * it finds to describeEntry and files the answer under the path as seen inside the sandbox. The
 * log check is independent of the walk and reports through gtest into the running test.
 */
#include "e2e/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv6::e2e {
namespace fs = std::filesystem;

HostManifest persistentManifest(const Host& host) {
  HostManifest out;
  for (const char* inside : {"/opt", "/etc/systemd/system", "/usr/bin", "/var/lib"}) {
    const std::string top = host.host(inside);
    std::error_code ec;
    // With the error code, a top folder that does not exist gives an empty walk instead of an
    // exception.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      // The sandbox prefix is cut off: with top "/sb/opt", the path "/sb/opt/Tellurix" becomes
      // "/opt/Tellurix".
      const std::string rel = inside + path.substr(top.size());
      // The slash in the second test keeps a sibling such as /var/lib/qv6-setup-old in the
      // manifest.
      if (rel == "/var/lib/qv6-setup" || rel.starts_with("/var/lib/qv6-setup/")) {
        it.disable_recursion_pending();
        continue;
      }
      std::string entry = describeEntry(path);
      if (!entry.empty()) out[rel] = std::move(entry);
    }
  }
  return out;
}

std::string describeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  std::string entry = fmt::format("type={:o} mode={:o} owner={}:{}", st.st_mode & S_IFMT, st.st_mode & 07777,
                                  st.st_uid, st.st_gid);
  if (S_ISLNK(st.st_mode)) {
    entry += " -> " + fs::read_symlink(path).string();
  } else if (S_ISREG(st.st_mode)) {
    const std::string content = readText(path);
    // std::hash promises equal results only within one run of the test program, so manifests
    // should not be stored and compared later.
    entry += content.size() <= 64 ? " content=" + content
                                  : fmt::format(" size={} hash={:x}", content.size(), std::hash<std::string>{}(content));
  }
  return entry;
}

void expectLogIntact(const Host& host, const std::string& errorMessage) {
  const std::string log = host.log();
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_FALSE(log.empty()) << "no log";
  const std::vector<std::string> messages = logMessages(log);
  for (const std::string& m : messages) EXPECT_FALSE(m.starts_with("<malformed>")) << m;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Installer log file: /tmp/qv6-setup.log");
  if (!errorMessage.empty()) {
    const std::vector<std::string> errors = logMessages(log, "error");
    EXPECT_NE(std::find(errors.begin(), errors.end(), errorMessage), errors.end())
        << "no Error line \"" << errorMessage << "\" in:\n" << log;
  }
}

}  // namespace qv6::e2e
