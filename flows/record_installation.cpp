#include "flows/record_installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/settings.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utc_time.h"
#include "base/version.h"
#include "console/console.h"
#include "deploy/running_payload.h"
#include "host/install_record.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// Where a payload path lands below the installation root (the installation
// layout): the two folders below data/, the configuration in data/,
// everything else of the top level in bin/.
std::string installedPathOf(const std::string& payloadPath) {
  if (payloadPath == "marlod.toml" || payloadPath == "roots" || payloadPath.starts_with("roots/") ||
      payloadPath == "templates" || payloadPath.starts_with("templates/")) {
    return "data/" + payloadPath;
  }
  return "bin/" + payloadPath;
}

// The digest of a regular file, not following a link; nullopt when it is
// missing or not a regular file.
std::optional<std::string> digestOfFile(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd || requireRegularFile(fd->get(), path)) return std::nullopt;
  auto digest = sha256OfFd(fd->get(), path);
  if (!digest) return std::nullopt;
  return *digest;
}

// The hand-over address: the line of the hand-over text that is a web
// address (without the blanks around it), else the whole text without its
// line ends.
std::string addressOf(std::string_view handOver) {
  std::size_t start = 0;
  while (start < handOver.size()) {
    std::size_t end = handOver.find('\n', start);
    if (end == std::string_view::npos) end = handOver.size();
    std::string_view line = handOver.substr(start, end - start);
    // The address may stand indented on its line.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("https://") || line.starts_with("http://")) return std::string(line);
    start = end + 1;
  }
  std::string text(handOver);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

Error recordInstallation(bool newInstallation, std::string_view handOver) {
  logger::Trace("+recordInstallation");
  auto manifest = readPayloadManifest();
  if (!manifest) {
    logger::Trace("-recordInstallation");
    return manifest.error();
  }
  std::optional<InstallRecord> previous;
  if (!newInstallation) {
    auto read = readInstallRecord(layout::kStateDir);
    if (read) {
      previous = std::move(*read);
    } else {
      logger::Warn("Previous installation record ignored: {}", read.error().text());
    }
  }

  InstallRecord record;
  record.version = manifest->version;
  const std::string now = utcNow();
  if (newInstallation) {
    record.installedAt = now;
    const Settings& s = settings();
    const bool fromBackup = !s.text(key::kBakFile).empty() && !s.text(key::kNodeName).empty() &&
                            !s.text(key::kSaName).empty() && !s.text(key::kSaPass).empty() &&
                            !s.text(key::kSaEmail).empty();
    record.setupMode = fromBackup ? "backup" : "browser";
    if (fromBackup) {
      record.setupNode = s.text(key::kNodeName);
    } else {
      record.setupAddress = addressOf(handOver);
    }
  } else {
    record.installedAt = previous ? previous->installedAt : now;
    record.updatedAt = now;
    if (previous) {
      record.setupMode = previous->setupMode;
      record.setupAddress = previous->setupAddress;
      record.setupNode = previous->setupNode;
    }
  }

  record.folders = {"bin", "data"};
  for (const std::string& folder : manifest->folders) record.folders.push_back("data/" + folder);
  std::sort(record.folders.begin(), record.folders.end());
  for (const ManifestFile& file : manifest->files) {
    RecordedFile entry{.path = installedPathOf(file.path), .size = file.size, .mode = file.mode, .sha256 = file.sha256};
    // The mode the file has on the host: folders and files take the umask,
    // a kept file keeps its own.
    struct stat st {};
    if (::lstat((layout::kRoot + "/" + entry.path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      entry.mode = st.st_mode & 07777;
    }
    record.files.push_back(std::move(entry));
  }
  std::sort(record.files.begin(), record.files.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
  record.setupProgramSha256 = digestOfFile(layout::kInstalledSetup);
  record.webrestUnitSha256 = digestOfFile(layout::kUnitDir + "/" + layout::kWebRestUnitFile);

  Error err = writeInstallRecord(record, layout::kStateDir);
  if (err) {
    logger::Error("Could not write the installation record: {}", err.text());
  } else {
    logger::Debug("Installation record written: version {}", record.version);
  }
  logger::Trace("-recordInstallation");
  return err;
}

Error removeInstallationRecord() {
  if (auto err = removeInstallRecord(layout::kStateDir)) return err;
  if (::rmdir(layout::kStateDir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return Error::fromErrno(errno, "remove", layout::kStateDir);
  }
  return {};
}

namespace {

// The refusal of a run that might replace a newer installation.
Error refuse(const std::string& text) {
  logger::Error("{}", text);
  console::printLine({"<red>::</>", text});
  return Error(text);
}

}  // namespace

Error checkDowngrade() {
  const bool allowed = settings().flag(key::kAllowDowngrade);
  auto installed = readInstallRecord(layout::kStateDir);
  if (!installed) {
    // The installed version cannot be known: refused as a possible downgrade.
    if (allowed) {
      logger::Warn("Installation record not read, no downgrade check (--allow-downgrade): {}",
                   installed.error().text());
      return {};
    }
    return refuse(fmt::format("Could not read the installation record, the installed version is unknown: {}; run it "
                              "with --allow-downgrade to install anyway",
                              installed.error().text()));
  }
  if (!*installed) return {};
  auto manifest = readPayloadManifest();
  if (!manifest) {
    logger::Warn("Payload manifest not read, no downgrade check: {}", manifest.error().text());
    return {};
  }
  const std::string& have = (*installed)->version;
  const std::string& bring = manifest->version;
  auto order = compareVersions(have, bring);
  if (!order && !allowed) {
    return refuse(fmt::format("Could not compare the installed version with this setup program's: {}; run it with "
                              "--allow-downgrade to install anyway",
                              order.error().text()));
  }
  if (order && *order <= 0) return {};
  if (allowed) {
    logger::Warn("Downgrading Quorvane from version {} to version {} (--allow-downgrade)", have, bring);
    return {};
  }
  return refuse(fmt::format(
      "Quorvane {} is installed, this setup program carries the older version {}; run it with --allow-downgrade "
      "to install the older version",
      have, bring));
}

}  // namespace qv6
