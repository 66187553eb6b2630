#include "flows/record_installation.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/version.h"
#include "console/console.h"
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

Error recordInstallation(System& system, const RunSettings& settings, bool newInstallation,
                         std::string_view handOver, const std::optional<KeyPin>& pin,
                         bool initialisationKnown) {
  logger::Trace("+recordInstallation");
  auto manifest = system.payloadManifest();
  if (!manifest) {
    logger::Trace("-recordInstallation");
    return manifest.error();
  }
  std::optional<InstallRecord> previous;
  if (!newInstallation) {
    auto read = system.readRecord();
    if (read) {
      previous = std::move(*read);
    } else {
      logger::Warn("Previous installation record ignored: {}", read.error().text());
    }
  }

  InstallRecord record;
  record.version = manifest->version;
  const std::string now = system.now();
  if (newInstallation && !initialisationKnown) {
    record.installedAt = now;
  } else if (newInstallation) {
    record.installedAt = now;
    const bool fromBackup = settings.fromBackup();
    record.setupMode = fromBackup ? "backup" : "browser";
    if (fromBackup) {
      record.setupNode = settings.nodeName;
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
    if (auto mode = system.fileMode(layout::kRoot + "/" + entry.path)) entry.mode = *mode;
    record.files.push_back(std::move(entry));
  }
  std::sort(record.files.begin(), record.files.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
  record.setupProgramSha256 = system.fileDigest(layout::kInstalledSetup);
  record.webrestUnitSha256 = system.fileDigest(layout::kUnitDir + "/" + layout::kWebRestUnitFile);
  if (pin) {
    record.signingKey = pin->fingerprint;
    record.revokedKeys = pin->revoked;
  } else if (previous) {
    record.signingKey = previous->signingKey;
    record.revokedKeys = previous->revokedKeys;
  }

  Error err = system.writeRecord(record);
  if (err) {
    logger::Error("Could not write the installation record: {}", err.text());
  } else {
    logger::Debug("Installation record written: version {}", record.version);
  }
  logger::Trace("-recordInstallation");
  return err;
}

namespace {

// The refusal of a run that might replace a newer installation.
Error refuse(const std::string& text) {
  logger::Error("{}", text);
  console::printLine({"<red>::</>", text});
  return Error(text);
}

}  // namespace

Error checkDowngrade(System& system, const RunSettings& settings) {
  const bool allowed = settings.allowDowngrade;
  auto installed = system.readRecord();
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
  auto manifest = system.payloadManifest();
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
