// The System of a real run: the host's own operations (host/, deploy/,
// verify/) at the production paths of host/layout.h.
#pragma once

#include "flows/steps.h"
#include "flows/system.h"

namespace qv6 {

class HostSystem final : public System {
 public:
  Error validateSignatures() override;
  Result<std::unique_ptr<PayloadTree>> openPayload() override;
  Result<PayloadManifest> payloadManifest() override;
  Result<TrustText> programTrust() override;

  CommandResult runProgram(const std::string& program, const std::vector<CommandArg>& args) override;
  Result<std::string> databasePassword() override;

  Error startDatabaseService() override;
  Error installWebRestService() override;
  Error startWebRestService() override;
  Error startService(const std::string& unit) override;
  Error stopService(const std::string& unit) override;
  Error stopAndRemoveService(const std::string& unit) override;
  bool serviceActive(const std::string& unit) override;
  Result<std::vector<std::string>> allWorkers() override;
  Result<std::vector<std::string>> activeWorkers() override;

  bool fileExists(const std::string& path) override;
  bool pathMissing(const std::string& path) override;
  Error makeFolder(const std::string& path) override;
  Error copyPayload(const PayloadTree& payload, bool keepConfig) override;
  Result<std::vector<ExchangeEntry>> stagePayload(const PayloadTree& payload, bool keepConfig) override;
  Error exchangeEntry(const ExchangeEntry& entry) override;
  Error undoExchange(const std::vector<ExchangeEntry>& entries) override;
  Error settleExchange() override;
  Result<bool> keepPrevious() override;
  Result<FreeSpace> freeSpace() override;
  Result<TakenSnapshot> takeSnapshot() override;
  Result<std::uint64_t> snapshotRoom() override;
  Error restoreSnapshot(const std::vector<ExchangeEntry>& entries) override;
  Error restoreUnitFiles() override;
  Error removeSnapshot() override;
  Error keepSnapshot() override;
  Result<KeptVersion> keptVersion(bool database) override;
  Error stageKeptVersion() override;
  Error watchServices(const std::vector<std::string>& units) override;
  std::chrono::seconds healthWindow() override;
  Error configureUninstaller() override;
  std::vector<std::string> installationEvidence() override;
  Result<RootSnapshot> snapshotRoot() override;
  Error removeRunsWork(const RootSnapshot& before) override;
  Result<std::optional<std::string>> changedSinceJournal(const RootSnapshot& before,
                                                         std::chrono::seconds grace) override;
  Error removeInstalledFiles() override;
  std::optional<std::string> setupProgramDigest() override;
  CheckResult compareInstalled(const InstallRecord& expected) override;

  Result<std::optional<Journal>> readJournal() override;
  Error writeJournal(const Journal& journal) override;
  Result<std::optional<InstallRecord>> readRecord() override;
  Error writeRecord(const InstallRecord& record) override;
  Error removeRecord() override;
  Result<std::optional<RunHistory>> readHistory() override;
  Error writeHistory(const RunHistory& history) override;
  Error removeStateFolder() override;
  Error syncWrittenFiles() override;

  std::string now() override;

  void stopOnSignals() override;
  void holdSignals() override;
  int pendingSignal() override;
  Error interruption() override;
};

// The start every driver shares: the installer log, the Info line
// `startLine`, the banner with `title`, the setup lock and the check of the
// installation root; then `body` runs against the real host with the command
// line's settings. 1 when the lock or the root refuses the run, else what
// `body` returns. The log names `command` to the system journal, which
// also gets the run's outcome as an event of its own.
int runOnHost(std::string_view command, std::string_view startLine, std::string_view title, int (*body)(Run& run));

}  // namespace qv6
