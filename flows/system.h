// What the installation flows ask of the host, behind one interface.
//
// The drivers, the sequences, the run journal's records, the recovery and
// the installation's record decide; the host only does. Every operation they
// need of it goes through a System: the running image (signature, payload,
// manifest), the payload programs, the unit operations, the few file
// operations of the flows, the files of the run journal and of the record,
// the clock and the stop signals. HostSystem (flows/host_system.h) is the one
// real implementation, over host/, deploy/ and verify/; the unit tests put a
// recording fake in its place and check the decisions without root, systemd
// or a payload. Console and log lines are not the host's: the flows write
// them directly, and the tests capture them.
//
// The settings reach the flows as a plain RunSettings, read once from the
// settings store by the drivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/payload_manifest.h"
#include "archive/payload_tree.h"
#include "base/error.h"
#include "deploy/snapshot.h"
#include "deploy/staged_tree.h"
#include "host/command_runner.h"
#include "host/install_record.h"
#include "host/root_snapshot.h"
#include "host/run_history.h"
#include "host/run_journal.h"
#include "verify/installation_check.h"
#include "verify/key_trust.h"

namespace qv6 {

class Settings;

// The command-line values the flows decide by.
struct RunSettings {
  bool update = false;           // install --update
  bool repair = false;           // install --repair
  bool noRollback = false;       // install --norollback
  bool allowDowngrade = false;   // install --allow-downgrade
  bool rollbackOnFailure = false;  // install --rollback-on-failure
  bool silentUninstall = false;  // uninstall --silent
  bool silentRollback = false;   // rollback --silent
  bool rollbackDatabase = false;  // rollback --database
  std::string bakFile, nodeName, saName, saPass, saEmail;
  std::string trustKey;          // install --trust-key: a key fingerprint, empty when not given

  // All five backup values are given: a new installation is initialised
  // from the backup file, otherwise the set-up continues in the browser.
  [[nodiscard]] bool fromBackup() const;

  static RunSettings from(const Settings& settings);
};

class System {
 public:
  virtual ~System() = default;

  // The running image.
  // The self-signature check (writes only log lines); empty when it verifies.
  virtual Error validateSignatures() = 0;
  // The payload tree data/linux_amd64 of the running image.
  virtual Result<std::unique_ptr<PayloadTree>> openPayload() = 0;
  // The payload manifest carried beside it.
  virtual Result<PayloadManifest> payloadManifest() = 0;
  // The trust text of its trust block: its signing key and rotation
  // statements (verify/key_trust.h).
  virtual Result<TrustText> programTrust() = 0;

  // The payload programs.
  // Runs an installed program (a path) through the command runner.
  virtual CommandResult runProgram(const std::string& program, const std::vector<CommandArg>& args) = 0;
  // The database web-interface password (QV6SETUP_DBPASS, or a random one).
  virtual Result<std::string> databasePassword() = 0;

  // The unit operations (host/service_units.h, host/product_services.h);
  // each logs its own lines.
  virtual Error startDatabaseService() = 0;  // enable, start and wait for qv6-marlodb
  virtual Error installWebRestService() = 0;  // write, load and enable qv6-webrest
  virtual Error startWebRestService() = 0;
  virtual Error startService(const std::string& unit) = 0;  // start, then wait until active
  virtual Error stopService(const std::string& unit) = 0;
  virtual Error stopAndRemoveService(const std::string& unit) = 0;
  virtual bool serviceActive(const std::string& unit) = 0;
  virtual Result<std::vector<std::string>> allWorkers() = 0;  // every worker unit file, sorted
  virtual Result<std::vector<std::string>> activeWorkers() = 0;

  // The files of the flows.
  // True when `path` exists and is not a folder (the maintenance decision).
  virtual bool fileExists(const std::string& path) = 0;
  // True when nothing is at `path` (no such file or folder).
  virtual bool pathMissing(const std::string& path) = 0;
  virtual Error makeFolder(const std::string& path) = 0;  // with every missing parent
  // Deploys the payload below the installation root, with its progress bars.
  virtual Error copyPayload(const PayloadTree& payload, bool keepConfig) = 0;
  // A maintenance's whole-tree replacement (deploy/staged_tree.h): the
  // payload staged below the root (its entries with their inodes), each
  // entry exchanged, all put back, the replaced tree set aside once all are
  // exchanged and kept as the previous generation at the end; the free room
  // on the root's file system (of the nearest folder above it while the
  // root is missing).
  virtual Result<std::vector<ExchangeEntry>> stagePayload(const PayloadTree& payload, bool keepConfig) = 0;
  virtual Error exchangeEntry(const ExchangeEntry& entry) = 0;
  virtual Error undoExchange(const std::vector<ExchangeEntry>& entries) = 0;
  virtual Error settleExchange() = 0;
  virtual Result<bool> keepPrevious() = 0;
  virtual Result<FreeSpace> freeSpace() = 0;
  // An update that rolls back on failure (deploy/snapshot.h): the snapshot
  // of data/db, marlod.toml and the two unit files below the root (logged:
  // by reflink or by copy) and the bytes a copy of it takes; its copies put
  // back; the unit files written back (systemd reloaded when one changed);
  // its removal.
  virtual Result<TakenSnapshot> takeSnapshot() = 0;
  virtual Result<std::uint64_t> snapshotRoom() = 0;
  virtual Error restoreSnapshot(const std::vector<ExchangeEntry>& entries) = 0;
  virtual Error restoreUnitFiles() = 0;
  virtual Error removeSnapshot() = 0;
  // A proven update keeps its snapshot with the tree it replaced; the
  // operator's rollback finds the kept version's entries and snapshot and
  // moves them where the rollback puts them in place (deploy/staged_tree.h).
  virtual Error keepSnapshot() = 0;
  virtual Result<KeptVersion> keptVersion(bool database) = 0;
  virtual Error stageKeptVersion() = 0;
  // The units must stay up for the health window (host/service_units.h),
  // whose length healthWindow() is.
  virtual Error watchServices(const std::vector<std::string>& units) = 0;
  virtual std::chrono::seconds healthWindow() = 0;
  // The copy of the running program at /usr/bin/qv6-setup.
  virtual Error configureUninstaller() = 0;
  // What shows an installation that a new installation would destroy
  // (flows/host_checks.h); empty when none.
  virtual std::vector<std::string> installationEvidence() = 0;
  // What the installation root holds now (flows/root_snapshot.h).
  virtual Result<RootSnapshot> snapshotRoot() = 0;
  // Removes what a new installation made at and below the root.
  virtual Error removeRunsWork(const RootSnapshot& before) = 0;
  // The first entry below the root, not named by `before`, changed more than
  // `grace` after the run journal was last written (flows/root_snapshot.h):
  // the relative path, or nothing.
  virtual Result<std::optional<std::string>> changedSinceJournal(const RootSnapshot& before,
                                                                 std::chrono::seconds grace) = 0;
  // Removes the installation root with everything below it.
  virtual Error removeInstalledFiles() = 0;
  // The SHA-256 of the running program, which configureUninstaller copies;
  // nothing when it cannot be read.
  virtual std::optional<std::string> setupProgramDigest() = 0;
  // The installation as it is now against `expected` (the files and folders
  // a run would leave, the two unit files, /usr/bin/qv6-setup): read-only,
  // verify/installation_check.h.
  virtual CheckResult compareInstalled(const InstallRecord& expected) = 0;

  // The program's own state (layout::kStateDir).
  virtual Result<std::optional<Journal>> readJournal() = 0;
  virtual Error writeJournal(const Journal& journal) = 0;
  virtual Result<std::optional<InstallRecord>> readRecord() = 0;
  virtual Error writeRecord(const InstallRecord& record) = 0;
  // Removes the record, then the state folder when nothing else is in it.
  virtual Error removeRecord() = 0;
  // The run history (host/run_history.h); nothing when there is none.
  virtual Result<std::optional<RunHistory>> readHistory() = 0;
  virtual Error writeHistory(const RunHistory& history) = 0;
  // Removes the state folder with everything in it but the run history,
  // which outlives the removal (the folder then stays, holding it).
  virtual Error removeStateFolder() = 0;
  // Makes what the run wrote durable (one syncfs per file system written).
  virtual Error syncWrittenFiles() = 0;

  // The current UTC time, RFC 3339 with seconds.
  virtual std::string now() = 0;

  // The stop signals (host/interrupt.h): whether one fails the step in
  // progress (a new installation) or is only held until the step has ended.
  virtual void stopOnSignals() = 0;
  virtual void holdSignals() = 0;
  // The first signal received, 0 when none.
  virtual int pendingSignal() = 0;
  // "interrupted by SIG…" while signals stop the run and one came.
  virtual Error interruption() = 0;
};

}  // namespace qv6
