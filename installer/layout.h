// Where the product lives on the host.
#pragma once

#include <string_view>

namespace qv6::layout {

// The paths below repeat this prefix in full, so a change here has to be made in each of them too.
inline constexpr std::string_view kRoot = "/opt/Tellurix/ServerV6";
inline constexpr std::string_view kBin = "/opt/Tellurix/ServerV6/bin";
inline constexpr std::string_view kData = "/opt/Tellurix/ServerV6/data";
inline constexpr std::string_view kMarlod = "/opt/Tellurix/ServerV6/bin/marlod";
inline constexpr std::string_view kWebRest = "/opt/Tellurix/ServerV6/bin/qv6-webrest";
inline constexpr std::string_view kWorker = "/opt/Tellurix/ServerV6/bin/qv6-wrk";
inline constexpr std::string_view kMarlodConfig = "/opt/Tellurix/ServerV6/data/marlod.toml";
inline constexpr std::string_view kDatabaseWorkDir = "/opt/Tellurix/ServerV6/data/db";
// Outside kRoot, so removing the root folder does not remove this file.
inline constexpr std::string_view kInstalledSetup = "/usr/bin/qv6-setup";

// Unit names without the ".service" suffix; a caller that needs a file name has to add it.
inline constexpr std::string_view kDatabaseUnit = "qv6-marlodb";
inline constexpr std::string_view kWebRestUnit = "qv6-webrest";

}  // namespace qv6::layout
