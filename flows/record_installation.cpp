/*
 * Builds the installation record from the payload manifest and the run's settings, amends it after
 * a roll-back, and compares its version with the payload's before an install. Records are read and
 * written through System, which is the state these functions share. recordInstallation carries
 * facts over from the record it replaces and stores the files of the kept tree under `previous`;
 * recordVersionRolledBack later consumes that entry, so it depends on an earlier run having stored
 * one. The downgrade check reads the record's version, so it has to run before recordInstallation
 * overwrites it.
 */
#include "flows/record_installation.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/sha256.h"
#include "base/version.h"
#include "console/console.h"
#include "host/install_record.h"
#include "host/layout.h"
#include "host/product_services.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

// The hand-over address: the line of the hand-over text that is a web
// address (without the blanks around it), else the whole text without its
// line ends.
std::string addressOf(std::string_view handOver) {
  std::size_t start = 0;
  while (start < handOver.size()) {
    std::size_t end = handOver.find('\n', start);
    // On the last line `end` becomes the size, so `start` then passes the size and the loop ends.
    if (end == std::string_view::npos) end = handOver.size();
    std::string_view line = handOver.substr(start, end - start);
    // The address may stand indented on its line.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("https://") || line.starts_with("http://")) return std::string(line);
    start = end + 1;
  }
  // Line ends are dropped at the end of the text but kept between its lines; an empty text gives
  // an empty address.
  std::string text(handOver);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// Appends to what the record already holds, so it expects empty lists. Paths and modes are those
// of the installed files, mapped by layout, while size and digest come straight from the manifest.
// Sorting by path makes the result independent of the manifest's order.
void addDeployedManifest(InstallRecord& record, const PayloadManifest& manifest) {
  for (std::string_view folder : layout::kTopFolders) record.folders.emplace_back(folder);
  for (const std::string& folder : manifest.folders) record.folders.push_back(layout::installedPathOf(folder));
  std::sort(record.folders.begin(), record.folders.end());
  for (const ManifestFile& file : manifest.files) {
    record.files.push_back({.path = layout::installedPathOf(file.path),
                            .size = file.size,
                            .mode = layout::installedModeOf(file.path, file.mode),
                            .sha256 = file.sha256});
  }
  std::sort(record.files.begin(), record.files.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
}

// `kept` has three meanings in an update: entries replace the stored previous version, an empty
// list drops it, and no value carries over the one in the old record. `handOver` is read only for
// a new installation whose initialisation is known and did not come from a backup.
Error recordInstallation(System& system, const RunSettings& settings, bool newInstallation,
                         std::string_view handOver, const std::optional<KeyPin>& pin,
                         bool initialisationKnown, const std::optional<std::vector<std::string>>& kept) {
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
      // The run goes on without the old record: the installation time becomes now, and the setup
      // details stay unset.
      logger::Warn("Previous installation record ignored: {}", read.error().text());
    }
  }

  InstallRecord record;
  record.version = manifest->version;
  // Taken once, so that the installation, update and kept times written by one run are equal.
  const std::string now = system.now();
  // With the initialisation unknown, the setup fields keep their defaults instead of naming a mode
  // that may be wrong.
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

  // What the run wrote, as the payload and the program describe it, never
  // as read back from the host: a file changed there before the record is
  // written is then a finding of `verify`, not part of the record.
  addDeployedManifest(record, *manifest);
  record.setupProgramSha256 = system.setupProgramDigest();
  if (auto unit = renderWebRestUnit()) record.webrestUnitSha256 = sha256Hex(*unit);
  // A pin from this run wins over the old record; without either, the key fields stay at their
  // defaults.
  if (pin) {
    record.signingKey = pin->fingerprint;
    record.revokedKeys = pin->revoked;
  } else if (previous) {
    record.signingKey = previous->signingKey;
    record.revokedKeys = previous->revokedKeys;
  }

  if (!newInstallation && kept && !kept->empty()) {
    KeptPrevious previousTree{.keptAt = now};
    if (previous) {
      previousTree.version = previous->version;
      for (const RecordedFile& file : previous->files) {
        // The added slash keeps the match to whole path parts: entry `bin` covers `bin` and
        // `bin/tool`, but not `bin2/tool`.
        const bool below = std::any_of(kept->begin(), kept->end(), [&file](const std::string& entry) {
          return file.path == entry || file.path.starts_with(entry + "/");
        });
        if (below) previousTree.files.push_back(file);
      }
    }
    record.previous = std::move(previousTree);
  } else if (!newInstallation && !kept && previous) {
    record.previous = previous->previous;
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

// No value means the run may go on. The permission to downgrade covers an older payload and
// versions that cannot be compared, but not an unreadable record.
std::optional<Refusal> downgradeRefusal(System& system, const RunSettings& settings) {
  const bool allowed = settings.allowDowngrade;
  auto installed = system.readRecord();
  if (!installed) {
    // A record that cannot be read is refused like a damaged run journal,
    // --allow-downgrade or not: what the host holds is unknown, and a run
    // would replace the record with one that vouches for it.
    return Refusal{
        .reason = "record",
        .text = fmt::format("Could not read the installation record, setup cannot continue: {}",
                            installed.error().text()),
        .details = {fmt::format("Run \"qv6-setup uninstall\" to remove the installation, or remove {}/{} after "
                                "checking the host",
                                layout::kStateDir, layout::kRecordFile)}};
  }
  // The read succeeded and found no record, so there is no version to compare.
  if (!*installed) return std::nullopt;
  auto manifest = system.payloadManifest();
  if (!manifest) {
    logger::Warn("Payload manifest not read, no downgrade check: {}", manifest.error().text());
    return std::nullopt;
  }
  const std::string& have = (*installed)->version;
  const std::string& bring = manifest->version;
  auto order = compareVersions(have, bring);
  if (!order && !allowed) {
    return Refusal{.reason = "downgrade",
                   .text = fmt::format("Could not compare the installed version with this setup program's: {}; run "
                                       "it with --allow-downgrade to install anyway",
                                       order.error().text())};
  }
  // Zero or less means the installed version is the same or older: 2.0 installed and 2.1 carried
  // passes, while 2.1 installed and 2.0 carried goes on to the refusal below.
  if (order && *order <= 0) return std::nullopt;
  // Also reached when the comparison failed and the downgrade is allowed, so `order` may hold an
  // error here.
  if (allowed) {
    logger::Warn("Downgrading Quorvane from version {} to version {} (--allow-downgrade)", have, bring);
    return std::nullopt;
  }
  return Refusal{.reason = "downgrade",
                 .text = fmt::format("Quorvane {} is installed, this setup program carries the older version {}; run "
                                     "it with --allow-downgrade to install the older version",
                                     have, bring)};
}

Error checkDowngrade(System& system, const RunSettings& settings) {
  auto refusal = downgradeRefusal(system, settings);
  if (!refusal) return {};
  showRefusal(*refusal);
  return Error(refusal->text);
}

// Needs a record with a `previous` entry and returns an error otherwise, before anything is
// written. Files, version, update time and `previous` change; the other fields, such as folders,
// setup details and signing key, stay as recorded.
Error recordVersionRolledBack(System& system) {
  auto read = system.readRecord();
  if (!read) return read.error();
  if (!*read || !(*read)->previous) return Error("the record names no kept previous version");
  InstallRecord record = std::move(**read);
  // Moving the contents out leaves `record.previous` engaged, which is why it is reset before the
  // write.
  const KeptPrevious kept = std::move(*record.previous);
  // The top-level entries the kept version brought back replace the
  // record's files below them.
  auto underKept = [&kept](const RecordedFile& file) {
    // The place that holds the file decides: the file goes if the kept version has at least one
    // file below the same place. If `bin` and `share` are places and the kept files are all below
    // `bin`, a newer `bin/extra` is dropped and `share/x` stays.
    for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
      const std::string entry(place.installed);
      const bool inEntry = file.path == entry || file.path.starts_with(entry + "/");
      if (!inEntry) continue;
      return std::any_of(kept.files.begin(), kept.files.end(), [&entry](const RecordedFile& k) {
        return k.path == entry || k.path.starts_with(entry + "/");
      });
    }
    return false;
  };
  // Erasing comes before the insertion; otherwise a path present in both versions would be listed
  // twice, with two digests.
  std::erase_if(record.files, underKept);
  record.files.insert(record.files.end(), kept.files.begin(), kept.files.end());
  std::sort(record.files.begin(), record.files.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
  // The kept version has no number when the update that stored it had no old record to take it
  // from.
  record.version = kept.version.value_or("unknown");
  record.updatedAt = system.now();
  // The kept version is now the current one, so a second call on the written record ends in the
  // error above.
  record.previous.reset();
  return system.writeRecord(record);
}

}  // namespace qv6
