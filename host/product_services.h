// Bringing up the product's two services during a new installation: the
// database service qv6-marlodb (registered by the database daemon itself) and
// the Web/REST service qv6-webrest, whose unit file is rendered from a
// template built into the program.
//
// The template mechanism is a minimal one of our own: "{{.Field}}"
// placeholders filled from a record, each value escaped for HTML text (the
// unit text has no markup, so every placeholder stands in plain text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/service_units.h"

namespace qv6 {

// The values handed to the Web/REST unit template.
struct qv6RestServiceTemplate {
  std::string DbService;
  std::string ExePath;
  std::string WorkingDir;
};

// The Web/REST unit template: 22 lines, each ending in a line feed.
inline constexpr std::string_view qv6Service =
    "[Unit]\n"
    "Description=Quorvane v6 Web/REST Service\n"
    "After={{.DbService}}\n"
    "Requires={{.DbService}}\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "WorkingDirectory={{.WorkingDir}}\n"
    "ExecStart={{.ExePath}} serve\n"
    "LimitFSIZE=infinity\n"
    "LimitCPU=infinity\n"
    "LimitAS=infinity\n"
    "LimitNOFILE=64000\n"
    "TasksMax=infinity\n"
    "TasksAccounting=false\n"
    "KillMode=mixed\n"
    "PrivateTmp=true\n"
    "Restart=always\n"
    "RestartSec=10s\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The record of the installed product.
qv6RestServiceTemplate webRestServiceValues();

// A parsed template: literal text and placeholders.
class UnitTemplate {
 public:
  // Parses `text`; an error for an unclosed "{{" or a placeholder that is
  // not of the form "{{.Name}}".
  static Result<UnitTemplate> parse(std::string_view name, std::string_view text);

  // The text with every placeholder replaced by its field's value, escaped
  // with escapeHtmlText; an error for a field the record does not have.
  [[nodiscard]] Result<std::string> render(const qv6RestServiceTemplate& values) const;

 private:
  struct Piece {
    std::string text;   // literal text, or the field name of a placeholder
    bool field = false;
    int line = 1;       // where it begins, for error texts
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

// A value escaped for HTML text: NUL becomes U+FFFD, and " & ' + < > become
// &#34; &amp; &#39; &#43; &lt; &gt;. Every other byte is copied.
std::string escapeHtmlText(std::string_view value);

// The Web/REST unit's text: the template rendered with
// webRestServiceValues(). What sysInstallWebREST writes, what the record's
// digest is taken of and what verify compares the unit file with.
Result<std::string> renderWebRestUnit();

// Enables and starts qv6-marlodb; the enable's or the start's error.
Error sysStartMarloDB(const ServiceOptions& options = {});

// Writes <unit dir>/qv6-webrest.service from the template (replaced whole,
// mode 0644), reloads systemd (outcome ignored) and enables the unit. A
// failed write is logged at Error ("Error writing qv6-webrest service file:
// ...") and returned with the system's text; nothing is reloaded or enabled
// then. Otherwise the enable's result.
Error sysInstallWebREST(const ServiceOptions& options = {});

// Starts qv6-webrest and waits until it is active; the start's error.
Error sysStartWebREST(const ServiceOptions& options = {});

}  // namespace qv6
