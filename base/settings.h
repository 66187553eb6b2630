// The settings store: the values of the command-line flags, by key.
//
// The store is filled once, by the command-line parser, before any command
// action runs, and is read-only afterwards. A key whose flag was not given,
// or belongs to the other command, reads as the flag's default.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qv6 {

namespace key {
inline constexpr std::string_view kSilentInstall = "silent.inst";
inline constexpr std::string_view kSilentUninstall = "silent.uninst";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kRepair = "repair";
inline constexpr std::string_view kNoRollback = "norollback";
inline constexpr std::string_view kTrace = "trace";
inline constexpr std::string_view kAllowDowngrade = "allow-downgrade";
inline constexpr std::string_view kJson = "json";
inline constexpr std::string_view kBakFile = "bakfile";
inline constexpr std::string_view kNodeName = "nodename";
inline constexpr std::string_view kSaName = "saname";
inline constexpr std::string_view kSaPass = "sapass";
inline constexpr std::string_view kSaEmail = "saemail";
inline constexpr std::string_view kTrustKey = "trust-key";
inline constexpr std::string_view kSaPassFile = "sapass-file";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kPlan = "plan";
inline constexpr std::string_view kRollbackOnFailure = "rollback-on-failure";
inline constexpr std::string_view kSilentRollback = "silent.rollback";
inline constexpr std::string_view kRollbackDatabase = "rollback.database";
// Not a flag: the database password read from QV6SETUP_DBPASS_FILE when the
// command line is parsed, so that a bad file stops the run before it starts.
inline constexpr std::string_view kDbPass = "dbpass";
}  // namespace key

class Settings {
 public:
  // Boolean keys; false for a key that was never set.
  [[nodiscard]] bool flag(std::string_view key) const;
  // Text keys; empty for a key that was never set.
  [[nodiscard]] std::string text(std::string_view key) const;

  void setFlag(std::string_view key, bool value);
  void setText(std::string_view key, std::string value);

 private:
  std::map<std::string, bool, std::less<>> flags_;
  std::map<std::string, std::string, std::less<>> texts_;
};

// The process's store, read by the drivers and sequences.
const Settings& settings();

// Replaces the process's store; called once by the entry point after parsing
// (and by tests).
void publishSettings(Settings values);

}  // namespace qv6
