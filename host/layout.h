// Where the product lives on the host.
#pragma once

#include <string>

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

// The program's own state: the run journal and the installation's record.
inline const std::string kStateDir = "/var/lib/qv6-setup";
inline const std::string kJournalFile = "journal.json";
inline const std::string kRecordFile = "installation.json";

// The unit files: the Web/REST unit the program writes, the database's that
// the database daemon writes, and the workers' (qv6-wrk-*).
inline const std::string kUnitDir = "/etc/systemd/system";

inline const std::string kDatabaseUnit = "qv6-marlodb";
inline const std::string kWebRestUnit = "qv6-webrest";
inline const std::string kWebRestUnitFile = "qv6-webrest.service";

}  // namespace qv6::layout
