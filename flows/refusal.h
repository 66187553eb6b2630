// A run that setup refuses before it changes anything: the reason in a word
// (what `install --plan` reports), the console's line and its "!!" lines,
// and the Error log line.
#pragma once

#include <string>
#include <vector>

namespace qv6 {

struct Refusal {
  // "lock", "root-link", "signature", "payload", "record", "downgrade",
  // "signing-key", "journal", "in-use", "installation-found",
  // "root-unreadable", "setup-program", "space".
  std::string reason;
  std::string text;                  // the console's "::" line, also the log line unless `logLine` is set
  std::vector<std::string> details;  // the "!!" lines after it
  std::string logLine;               // the Error log line when it differs from `text`

  bool operator==(const Refusal&) const = default;
};

// Logs the refusal at Error, then prints its "::" line and its "!!" lines.
void showRefusal(const Refusal& refusal);

}  // namespace qv6
