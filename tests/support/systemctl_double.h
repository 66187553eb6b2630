// The systemctl test double (tests/doubles/systemctl.cpp) set up for one
// test: a private unit folder, state folder and control folder, the double's
// folder first in PATH. Everything is restored and removed at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv6::testing {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class SystemctlDouble {
 public:
  SystemctlDouble();

  // The double's executable, for ServiceOptions::systemctl.
  [[nodiscard]] static std::string program();
  [[nodiscard]] std::string unitDir() const { return dir_ / "units"; }
  [[nodiscard]] std::string stateDir() const { return dir_ / "state"; }
  [[nodiscard]] std::string controlDir() const { return dir_ / "control"; }

  // Writes a unit file into the unit folder.
  void addUnitFile(const std::string& fileName, const std::string& content = "[Unit]\n") const;
  // Creates a control file, e.g. inject("start@qv6-webrest.service.exit", "1").
  void inject(const std::string& controlFile, const std::string& content = "") const;
  // Marks a unit as started ("x.service").
  void markStarted(const std::string& unit) const;
  [[nodiscard]] bool isStarted(const std::string& unit) const;
  [[nodiscard]] bool isEnabled(const std::string& unit) const;
  // The recorded calls, one "arg arg ..." text each, oldest first.
  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  ScopedTempDir dir_;
  ScopedEnv state_;
  ScopedEnv units_;
  ScopedEnv control_;
  ScopedEnv path_;
};

}  // namespace qv6::testing
