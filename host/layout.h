// Where the product lives on the host.
#pragma once

#include <string>
#include <string_view>

namespace qv6::layout {

inline const std::string kRoot = "/opt/Tellurix/ServerV6";
inline const std::string kBin = "/opt/Tellurix/ServerV6/bin";
inline const std::string kData = "/opt/Tellurix/ServerV6/data";
inline const std::string kMarlod = "/opt/Tellurix/ServerV6/bin/marlod";
inline const std::string kWebRest = "/opt/Tellurix/ServerV6/bin/qv6-webrest";
inline const std::string kWorker = "/opt/Tellurix/ServerV6/bin/qv6-wrk";
inline const std::string kMarlodConfig = "/opt/Tellurix/ServerV6/data/marlod.toml";
inline const std::string kDatabaseWorkDir = "/opt/Tellurix/ServerV6/data/db";
inline const std::string kInstalledSetup = "/usr/bin/qv6-setup";

// The program's own state: the run journal, the installation's record and
// the run history (which a removal keeps).
inline const std::string kStateDir = "/var/lib/qv6-setup";
inline const std::string kJournalFile = "journal.json";
inline const std::string kRecordFile = "installation.json";
inline const std::string kHistoryFile = "history.json";

// The unit files: the Web/REST unit the program writes, the database's that
// the database daemon writes, and the workers' (qv6-wrk-*).
inline const std::string kUnitDir = "/etc/systemd/system";

inline const std::string kDatabaseUnit = "qv6-marlodb";
inline const std::string kWebRestUnit = "qv6-webrest";
inline const std::string kWebRestUnitFile = "qv6-webrest.service";

// The folders of a maintenance's exchange, below the root (on its file
// system, so that renames move whole trees; hidden, used by nothing else):
// the new tree while it is staged and exchanged, the tree it replaced until
// the maintenance ends, the one generation kept after it, and trees on
// their way out.
inline const std::string kStagingFolder = ".qv6-staging";
inline const std::string kReplacedFolder = ".qv6-replaced";
inline const std::string kPreviousFolder = ".qv6-previous";
inline const std::string kDiscardFolder = ".qv6-discard";

// What the rollback of a failed update restores, taken while the database
// is stopped: <root>/.qv6-snapshot/<path> for each root-relative path
// (data/db, data/marlod.toml) and .qv6-snapshot/units/<name> for the unit
// files.
inline const std::string kSnapshotFolder = ".qv6-snapshot";

// The folders every installation has below the root, made before the copy.
inline constexpr std::string_view kTopFolders[] = {"bin", "data"};

// Where each top-level entry of the payload tree lands below the root, in
// the order the deployment copies them, and how it is written.
enum class Placement {
  Tree,     // a folder replaced whole on every run
  File,     // a file rewritten on every run
  Config,   // the configuration: kept by an update when present
  Program,  // a server program: exactly 0755 whatever the payload says
};
struct PayloadPlace {
  std::string_view payload;    // the payload path of the top-level entry
  std::string_view installed;  // relative to the installation root
  Placement placement;
};
inline constexpr PayloadPlace kPayloadPlaces[] = {
    {"roots", "data/roots", Placement::Tree},
    {"templates", "data/templates", Placement::Tree},
    {"qvseula.pdf", "bin/qvseula.pdf", Placement::File},
    {"marlod.toml", "data/marlod.toml", Placement::Config},
    {"marlod", "bin/marlod", Placement::Program},
    {"qv6-webrest", "bin/qv6-webrest", Placement::Program},
    {"qv6-wrk", "bin/qv6-wrk", Placement::Program},
};

// The place of the top-level entry that holds `payloadPath` ("roots/a/b"
// is held by "roots"); nullptr when the layout has none.
constexpr const PayloadPlace* placeOf(std::string_view payloadPath) {
  const std::string_view top = payloadPath.substr(0, payloadPath.find('/'));
  for (const PayloadPlace& place : kPayloadPlaces) {
    if (place.payload == top) return &place;
  }
  return nullptr;
}

// Where `payloadPath` lands, relative to the installation root: "roots/a"
// -> "data/roots/a". A path the layout does not place lands in bin/.
inline std::string installedPathOf(std::string_view payloadPath) {
  const PayloadPlace* place = placeOf(payloadPath);
  if (place == nullptr) return "bin/" + std::string(payloadPath);
  return std::string(place->installed) + std::string(payloadPath.substr(place->payload.size()));
}

// The mode a payload file is given on the host: the server programs
// exactly 0755, every other file the mode the payload manifest gives it.
constexpr unsigned installedModeOf(std::string_view payloadPath, unsigned manifestMode) {
  const PayloadPlace* place = placeOf(payloadPath);
  return place != nullptr && place->placement == Placement::Program ? 0755 : manifestMode;
}

// The mode of every folder the deployment makes.
inline constexpr unsigned kFolderMode = 0755;

}  // namespace qv6::layout
