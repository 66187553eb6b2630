// The few settings of marlod.toml that the stand-ins use.
//
// The reader understands the subset of TOML that the file uses: [section]
// headers, key = value lines, basic ("...") and literal ('...') strings,
// bare values (numbers, booleans), one-line arrays kept as their raw text,
// comments on their own line or after a value, LF or CRLF line ends. Anything
// else (multi-line strings, inline tables, dotted keys) is reported as an
// error with its line number.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6::standin {

// Values by "section.key" ("dbserver.bind"); strings without their quotes.
using TomlValues = std::map<std::string, std::string, std::less<>>;

Result<TomlValues> parseTomlSubset(std::string_view text);

struct MarlodConfig {
  std::string path;         // absolute path of the file
  std::string bind;         // [dbserver] bind, "host:port"
  std::string workdir;      // [dbserver] workdir, made absolute
  bool secure = true;       // [dbserver] secure
  std::string serviceName;  // [service] name
};

// Reads `path`. A relative workdir is taken relative to the parent of the
// configuration file's folder: /opt/T/S/data/marlod.toml with workdir
// "data/db" gives /opt/T/S/data/db. Fails when the file cannot be read, does
// not parse, or lacks [dbserver] workdir.
Result<MarlodConfig> loadMarlodConfig(const std::string& path);

}  // namespace qv6::standin
