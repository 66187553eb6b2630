/*
 * Compares the installation with its record and prints the result as JSON or as text.
 * VerifyInstallation first settles whether there is a record to check against, and only then runs
 * checkInstallation and hands its result to verifyJson or verifyText. Results go to stdout and
 * reasons for not checking go to stderr, so the exit status must be read along with the output.
 */
#include "flows/verify_installation.h"

#include <fmt/format.h>

#include "base/exit_status.h"
#include "base/settings.h"
#include "base/stdout.h"
#include "deploy/copy_engine.h"
#include "files/json_text.h"
#include "host/install_record.h"
#include "host/layout.h"

namespace qv6 {

std::string groupedCount(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come form whole groups of three. For 1636, three
    // digits are left at i = 1, giving "1,636"; the i > 0 test keeps 636 from becoming ",636".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string verifyJson(bool installed, const CheckResult& result) {
  Json findings = Json::array();
  for (const Finding& f : result.findings) {
    findings.push_back({{"path", f.path}, {"problems", f.problems}, {"config", f.config}});
  }
  Json doc = {{"installed", installed},
              {"checked", result.checked},
              {"differ", result.differ},
              {"findings", findings},
              {"root_link", result.rootLink ? Json(*result.rootLink) : Json(nullptr)}};
  return dumpJson(doc, 2) + "\n";
}

std::string verifyText(const CheckResult& result) {
  std::string out;
  std::size_t config = 0;
  for (const Finding& f : result.findings) {
    if (f.config) ++config;
    out += fmt::format("{:<22} {}\n", fmt::format("{}{}", fmt::join(f.problems, ","), f.config ? " (config)" : ""),
                       f.path);
  }
  if (result.rootLink) {
    out += fmt::format("The installation root is a symbolic link to {}; setup does not follow it, so nothing below "
                       "it was checked\n",
                       *result.rootLink);
  }
  // Files and findings are counted apart: a finding may be a folder, an
  // extra entry, a unit file or the installed setup program.
  const std::size_t other = result.findings.size() - config - result.differ;
  // With 5 findings, 1 of them configuration and 2 differing files, `other` is 2. The subtraction
  // is unsigned, so it relies on `differ` leaving configuration findings out.
  out += fmt::format("{} files checked, {} differ", groupedCount(result.checked), groupedCount(result.differ));
  if (other > 0) out += fmt::format(", {} other finding{}", groupedCount(other), other == 1 ? "" : "s");
  if (config > 0) out += fmt::format(", {} configuration file changed", config);
  return out + "\n";
}

int VerifyInstallation() {
  const bool json = settings().flag(key::kJson);
  // Two levels: an error means the record could not be read, while an empty optional means there
  // is none. The second case is split below by whether either program file exists.
  auto record = readInstallRecord(layout::kStateDir);
  if (!record) {
    writeStderr(fmt::format("qv6-setup verify: cannot read the installation record: {}\n", record.error().text()));
    return kExitUnknown;
  }
  if (!*record) {
    if (localFileExists(layout::kWebRest) || localFileExists(layout::kWorker)) {
      writeStderr("qv6-setup verify: the installation has no record to check it against (installed by an older "
                  "setup program; an update writes one)\n");
      return kExitUnknown;
    }
    writeStdout(json ? verifyJson(false, {}) : "Quorvane is not installed\n");
    return kExitNotInstalled;
  }
  const CheckResult result = checkInstallation(**record, installedPaths());
  writeStdout(json ? verifyJson(true, result) : verifyText(result));
  return result.differs() ? kExitFailure : kExitSuccess;
}

}  // namespace qv6
