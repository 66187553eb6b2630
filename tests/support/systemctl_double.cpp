/*
 * Points the QV6_SYSTEMCTL_* variables and PATH into a private temporary folder for the life of
 * one SystemctlDouble, so that test and double talk through plain files. A started or enabled unit
 * is a file of that name under state/active or state/enabled, and the recorded calls are the lines
 * of state/calls.
 */
#include "support/systemctl_double.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qv6::testing {
namespace {

std::string currentPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared before the ScopedEnv members, so it exists when their values are built, and the
// variables are restored before the folder is removed.
SystemctlDouble::SystemctlDouble()
    : state_("QV6_SYSTEMCTL_STATE", dir_ / "state"),
      units_("QV6_SYSTEMCTL_UNIT_DIR", dir_ / "units"),
      control_("QV6_SYSTEMCTL_CONTROL", dir_ / "control"),
      path_("PATH", std::string(QV6_DOUBLES_BIN) + ":" + currentPath()) {
  // writeFile does not create parent folders, so units and control must exist before addUnitFile
  // or inject; markStarted adds state/active itself.
  for (const char* sub : {"units", "state", "control"}) std::filesystem::create_directories(dir_ / sub);
}

std::string SystemctlDouble::program() { return std::string(QV6_DOUBLES_BIN) + "/systemctl"; }

void SystemctlDouble::addUnitFile(const std::string& fileName, const std::string& content) const {
  writeFile(unitDir() + "/" + fileName, content);
}

void SystemctlDouble::inject(const std::string& controlFile, const std::string& content) const {
  writeFile(controlDir() + "/" + controlFile, content);
}

void SystemctlDouble::markStarted(const std::string& unit) const {
  std::filesystem::create_directories(stateDir() + "/active");
  writeFile(stateDir() + "/active/" + unit, "");
}

bool SystemctlDouble::isStarted(const std::string& unit) const {
  return std::filesystem::exists(stateDir() + "/active/" + unit);
}

bool SystemctlDouble::isEnabled(const std::string& unit) const {
  return std::filesystem::exists(stateDir() + "/enabled/" + unit);
}

std::vector<std::string> SystemctlDouble::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(stateDir() + "/calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qv6::testing
