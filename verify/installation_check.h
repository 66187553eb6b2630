// The comparison of an installation with its record: every recorded file and
// folder, the folders the setup program owns entirely, the two unit files and
// the installed setup program.
//
// Read-only and link-safe: every path is reached from the installation root
// without following a link (openat2 RESOLVE_NO_SYMLINKS); an entry is
// examined with fstatat(AT_SYMLINK_NOFOLLOW) and opened for reading only when
// it is a regular file (O_NONBLOCK | O_NOFOLLOW), so a link, folder, FIFO or
// device in a file's place is reported as "kind" without being followed,
// opened or waited on. Files are hashed on the worker-thread budget
// (base/cpu_quota.h), one bounded buffer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/install_record.h"

namespace qv6 {

// Problems, in this order within a finding: "missing", "kind", "size",
// "content", "mode", "owner", "extra".
struct Finding {
  std::string path;  // the host path
  std::vector<std::string> problems;
  bool config = false;  // the product's configuration (data/marlod.toml): reported, never a failure

  bool operator==(const Finding&) const = default;
};

struct CheckResult {
  std::uint64_t checked = 0;  // the recorded files (the unit files and the setup program are checked besides)
  std::uint64_t differ = 0;   // recorded files with a finding, the configuration aside
  std::vector<Finding> findings;
  // The target of a symbolic link at the installation root: nothing below
  // it is checked (the root is one "kind" finding), as setup never follows it.
  std::optional<std::string> rootLink;

  // True when a finding other than a configuration change exists.
  [[nodiscard]] bool differs() const;
};

// Where the installation lives; tests point these at a folder of their own.
struct CheckPaths {
  std::string root;           // /opt/Tellurix/ServerV6
  std::string webRestUnit;    // /etc/systemd/system/qv6-webrest.service
  std::string databaseUnit;   // /etc/systemd/system/qv6-marlodb.service
  std::string setupProgram;   // /usr/bin/qv6-setup
  std::string webRestUnitText;  // the unit as the template renders it; empty: the record's digest is used
  unsigned threads = 0;       // 0: workerThreadLimit()
  unsigned owner = 0;         // the owner and group every installed entry has (root)
  unsigned group = 0;
};

// The production paths, with the Web/REST unit's current rendering.
CheckPaths installedPaths();

// Compares. Never fails: what cannot be read is reported as a finding
// (a file that cannot be opened or read: "content").
CheckResult checkInstallation(const InstallRecord& record, const CheckPaths& paths);

}  // namespace qv6
