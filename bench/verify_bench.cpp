// The installation check (`qv6-setup verify`) on an installation tree of any
// location, for bench/verify.sh:
//
//   qv6_verify_bench record PAYLOAD_DIR ROOT RECORD
//       writes RECORD: the installation's record of ROOT, from the payload
//       manifest of PAYLOAD_DIR/data/linux_amd64 (as the packer builds it)
//       mapped to the installation layout, modes as found below ROOT;
//   qv6_verify_bench check ROOT RECORD
//       reads RECORD and compares ROOT with it, as `verify` does; prints the
//       summary line; exit status 0 when nothing differs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "archive/payload_manifest.h"
#include "base/utc_time.h"
#include "host/install_record.h"
#include "host/layout.h"
#include "verify/installation_check.h"

namespace fs = std::filesystem;

namespace {

int makeRecord(const std::string& payloadDir, const std::string& root, const std::string& out) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(payloadDir + "/data/linux_amd64");
       it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), payloadDir).string());
  }
  auto manifest = qv6::buildPayloadManifest(payloadDir, names, "6.2.60");
  if (!manifest) {
    std::cerr << manifest.error().text() << "\n";
    return 1;
  }
  qv6::InstallRecord record{.version = manifest->version, .installedAt = qv6::utcNow(), .setupMode = "browser"};
  record.folders = {"bin", "data"};
  for (const std::string& folder : manifest->folders) record.folders.push_back(qv6::layout::installedPathOf(folder));
  std::sort(record.folders.begin(), record.folders.end());
  for (const qv6::ManifestFile& f : manifest->files) {
    qv6::RecordedFile entry{.path = qv6::layout::installedPathOf(f.path), .size = f.size, .mode = f.mode, .sha256 = f.sha256};
    struct stat st {};
    if (::lstat((root + "/" + entry.path).c_str(), &st) == 0) entry.mode = st.st_mode & 07777;
    record.files.push_back(std::move(entry));
  }
  std::ofstream(out, std::ios::trunc) << qv6::installRecordToJson(record);
  return 0;
}

int check(const std::string& root, const std::string& recordPath) {
  std::stringstream text;
  text << std::ifstream(recordPath).rdbuf();
  auto record = qv6::parseInstallRecord(text.str());
  if (!record) {
    std::cerr << record.error().text() << "\n";
    return 4;
  }
  // Only the installation tree: the unit files and the setup program are not
  // part of this benchmark's tree (their three findings are expected).
  const qv6::CheckResult result = qv6::checkInstallation(
      *record, {.root = root, .webRestUnit = root + "/.none", .databaseUnit = root + "/.none",
                .setupProgram = root + "/.none", .owner = ::geteuid(), .group = ::getegid()});
  std::size_t inside = 0;
  for (const qv6::Finding& f : result.findings) inside += f.path.starts_with(root + "/.none") ? 0 : 1;
  std::printf("%llu files checked, %zu differ below the root\n", static_cast<unsigned long long>(result.checked), inside);
  return inside == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "record") return makeRecord(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "check") return check(args[1], args[2]);
  std::fprintf(stderr, "usage: qv6_verify_bench record PAYLOAD_DIR ROOT RECORD | check ROOT RECORD\n");
  return 2;
}
