// Deployment of the payload tree below the installation root.
//
// What goes where below the root, and in which order, is the layout's table
// (layout::kPayloadPlaces): data/roots and data/templates (replaced whole on
// every run), bin/qvseula.pdf, data/marlod.toml (kept on update when
// present) and the three server programs bin/marlod, bin/qv6-webrest and
// bin/qv6-wrk, which end up exactly 0755.
#pragma once

#include <string>
#include <string_view>

#include "archive/payload_tree.h"
#include "base/error.h"
#include "console/progress_bar.h"
#include "host/layout.h"

namespace qv6 {

struct DeployOptions {
  // Where the product is deployed; tests use a temporary folder.
  std::string root = layout::kRoot;
  // Where the progress bars draw.
  BarOutput bars = BarOutput::standard();
  // Threads of the deployment; 0: workerThreadLimit(). The benchmark sets
  // it to show how the work spreads over more threads than the machine has.
  unsigned threads = 0;
  // Whose marlod.toml an update keeps: empty, the root's own; a staged
  // copy names the installation root it will be exchanged into.
  std::string configOf;
};

// Deploys the payload below the root in a fixed order, one progress bar per
// copy: roots, templates, qvseula.pdf, marlod.toml (skipped when
// `keepConfig` is set and the file exists), marlod, qv6-webrest, qv6-wrk.
// The folder <root>/bin must exist. Stops at the first failure, logs it at
// Error and returns that error unchanged; what was done before stays.
Error copyFiles(const PayloadTree& payload, bool keepConfig, const DeployOptions& options = {});

// Sets the permission bits of the regular file `path` to exactly 0755,
// whatever the umask and the bits it had. A symbolic link at `path` is
// refused, not followed ("open <path>: too many levels of symbolic links"),
// and so is anything but a regular file ("open <path>: not a regular
// file"); other failures return the system's error ("open <path>: …",
// "chmod <path>: …").
Error sysChmodPlusX(const std::string& path);

}  // namespace qv6
