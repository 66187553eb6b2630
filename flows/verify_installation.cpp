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
  Json doc = {{"installed", installed}, {"checked", result.checked}, {"findings", findings}};
  return dumpJson(doc, 2) + "\n";
}

std::string verifyText(const CheckResult& result) {
  std::string out;
  std::size_t differ = 0;
  std::size_t config = 0;
  for (const Finding& f : result.findings) {
    (f.config ? config : differ) += 1;
    out += fmt::format("{:<22} {}\n", fmt::format("{}{}", fmt::join(f.problems, ","), f.config ? " (config)" : ""),
                       f.path);
  }
  out += fmt::format("{} files checked, {} differ", groupedCount(result.checked), groupedCount(differ));
  if (config > 0) out += fmt::format(", {} configuration file changed", config);
  return out + "\n";
}

int VerifyInstallation() {
  const bool json = settings().flag(key::kJson);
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
