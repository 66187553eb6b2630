#include "flows/host_system.h"

#include "deploy/staged_tree.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/exit_status.h"
#include "base/sha256.h"
#include "base/settings.h"
#include "base/utc_time.h"
#include "base/unique_fd.h"
#include "console/banner.h"
#include "console/console.h"
#include "console/progress_bar.h"
#include "deploy/copy_engine.h"
#include "deploy/copy_files.h"
#include "deploy/running_payload.h"
#include "files/atomic_file.h"
#include "files/copy_content.h"
#include "files/path.h"
#include "files/remove_tree.h"
#include "flows/host_checks.h"
#include "flows/root_snapshot.h"
#include "host/durable_sync.h"
#include "host/interrupt.h"
#include "host/layout.h"
#include "host/product_services.h"
#include "host/service_units.h"
#include "logger/log_setup.h"
#include "logger/logger.h"
#include "verify/signature_check.h"
#include "verify/trust_block.h"

namespace qv6 {
namespace {

// The running program, what /usr/bin/qv6-setup is a copy of.
constexpr const char* kSelf = "/proc/self/exe";

}  // namespace

Error HostSystem::validateSignatures() { return sysValidateSignatures(); }
Result<std::unique_ptr<PayloadTree>> HostSystem::openPayload() { return openPayloadTree(); }
Result<PayloadManifest> HostSystem::payloadManifest() { return readPayloadManifest(); }

Result<TrustText> HostSystem::programTrust() { return builtInTrust(); }

CommandResult HostSystem::runProgram(const std::string& program, const std::vector<CommandArg>& args) {
  return executeCommand(program, args);
}

Result<std::string> HostSystem::databasePassword() {
  // Read from QV6SETUP_DBPASS_FILE before the run began.
  if (std::string fromFile = settings().text(key::kDbPass); !fromFile.empty()) return fromFile;
  if (const char* fromEnv = std::getenv("QV6SETUP_DBPASS"); fromEnv != nullptr && *fromEnv != '\0') {
    return std::string(fromEnv);
  }
  // 24 characters drawn without bias from a 62-character alphabet: about
  // 142 bits.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  while (password.size() < 24) {
    unsigned char bytes[64];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "getrandom");
    for (ssize_t i = 0; i < n && password.size() < 24; ++i) {
      if (bytes[i] < 248) password += kAlphabet[bytes[i] % kAlphabet.size()];  // 248 = 4 * 62
    }
  }
  return password;
}

Error HostSystem::startDatabaseService() { return sysStartMarloDB(); }
Error HostSystem::installWebRestService() { return sysInstallWebREST(); }
Error HostSystem::startWebRestService() { return sysStartWebREST(); }
Error HostSystem::startService(const std::string& unit) { return sysStartService(unit); }
Error HostSystem::stopService(const std::string& unit) { return sysStopService(unit); }
Error HostSystem::stopAndRemoveService(const std::string& unit) { return sysStopAndRemoveSvc(unit); }
bool HostSystem::serviceActive(const std::string& unit) { return sysIsServiceActive(unit); }
Result<std::vector<std::string>> HostSystem::allWorkers() { return sysGetAllWorkers(); }
Result<std::vector<std::string>> HostSystem::activeWorkers() { return sysGetActiveWorkers(); }

bool HostSystem::fileExists(const std::string& path) { return localFileExists(path); }

bool HostSystem::pathMissing(const std::string& path) { return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT; }

Error HostSystem::makeFolder(const std::string& path) { return makeDirAll(path); }

Error HostSystem::copyPayload(const PayloadTree& payload, bool keepConfig) { return copyFiles(payload, keepConfig); }

Result<std::vector<ExchangeEntry>> HostSystem::stagePayload(const PayloadTree& payload, bool keepConfig) {
  return qv6::stagePayload(payload, keepConfig, DeployOptions{});
}

Error HostSystem::exchangeEntry(const ExchangeEntry& entry) { return qv6::exchangeEntry(layout::kRoot, entry); }

Error HostSystem::undoExchange(const std::vector<ExchangeEntry>& entries) {
  return qv6::undoExchange(layout::kRoot, entries);
}

Error HostSystem::settleExchange() { return qv6::settleExchange(layout::kRoot); }

Result<bool> HostSystem::keepPrevious() { return qv6::keepPrevious(layout::kRoot); }

namespace {

// What an update's snapshot holds: the database and its configuration
// below the root, and the two fixed unit files.
const std::vector<std::string> kSnapshotPaths = {"data/db", "data/marlod.toml"};

std::vector<std::string> snapshotUnitFiles() {
  const std::string dir = ServiceOptions{}.unitDir;
  return {fmt::format("{}/{}.service", dir, layout::kDatabaseUnit),
          fmt::format("{}/{}.service", dir, layout::kWebRestUnit)};
}

}  // namespace

Result<TakenSnapshot> HostSystem::takeSnapshot() {
  auto taken = qv6::takeSnapshot(layout::kRoot, kSnapshotPaths, snapshotUnitFiles());
  if (taken) {
    logger::Info("Snapshot of the database, its configuration and the unit files taken by {} ({} bytes) in {}/{}",
                 taken->method == CloneMethod::Reflink ? "reflink" : "copy", taken->bytes, layout::kRoot,
                 layout::kSnapshotFolder);
  }
  return taken;
}

Result<std::uint64_t> HostSystem::snapshotRoom() { return qv6::snapshotRoom(layout::kRoot, kSnapshotPaths); }

Error HostSystem::restoreSnapshot(const std::vector<ExchangeEntry>& entries) {
  return qv6::restoreSnapshot(layout::kRoot, entries);
}

Error HostSystem::restoreUnitFiles() {
  const ServiceOptions options;
  auto written = qv6::restoreUnitFiles(layout::kRoot, options.unitDir);
  if (!written) return written.error();
  if (*written) return sysReloadUnits(options);
  return {};
}

Error HostSystem::removeSnapshot() { return qv6::removeSnapshot(layout::kRoot); }

Error HostSystem::keepSnapshot() { return qv6::keepSnapshotWithReplaced(layout::kRoot); }

Result<KeptVersion> HostSystem::keptVersion(bool database) { return qv6::keptVersion(layout::kRoot, database); }

Error HostSystem::stageKeptVersion() { return qv6::stageKeptVersion(layout::kRoot); }

Error HostSystem::watchServices(const std::vector<std::string>& units) {
  return sysWatchServices(units, healthWindow());
}

std::chrono::seconds HostSystem::healthWindow() { return healthWindowFromEnvironment(); }

Result<FreeSpace> HostSystem::freeSpace() {
  // Before a new installation the root is not there yet: its files land on
  // the file system of the nearest folder above it.
  std::string at = layout::kRoot;
  while (at != "/" && pathMissing(at)) at = parentPath(at);
  return freeSpaceAt(at);
}

Error HostSystem::configureUninstaller() {
  logger::Trace("+sysConfigureUninstaller");
  logger::Debug("Copying qv6-setup to /usr/bin");
  // The copy is made under a temporary name and renamed into place, so a
  // link planted at the destination is replaced, never written through, and
  // a running copy is never rewritten.
  const std::string self = kSelf;
  Error err = writeFileAtomic(
      parentPath(layout::kInstalledSetup), "qv6-setup",
      [&self](int fd, const std::string& path) -> Error {
        auto in = openFile(self.c_str(), O_RDONLY);
        if (!in) return in.error();
        return copyContent(in->get(), fd, self, path);
      },
      {.mode = 0755, .refuseNonRegular = false});
  logger::Trace("-sysConfigureUninstaller");
  return err;
}

std::vector<std::string> HostSystem::installationEvidence() {
  return qv6::installationEvidence(layout::kRoot, ServiceOptions{}.unitDir);
}

Result<RootSnapshot> HostSystem::snapshotRoot() { return takeRootSnapshot(layout::kRoot); }

Error HostSystem::removeRunsWork(const RootSnapshot& before) { return removeWhatTheRunMade(layout::kRoot, before); }

Result<std::optional<std::string>> HostSystem::changedSinceJournal(const RootSnapshot& before,
                                                                   std::chrono::seconds grace) {
  const std::string journal = layout::kStateDir + "/" + layout::kJournalFile;
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) return Error::fromErrno(errno, "lstat", journal);
  timespec limit = st.st_mtim;
  limit.tv_sec += grace.count();
  return changedAfter(layout::kRoot, before, limit);
}

Error HostSystem::removeInstalledFiles() {
  logger::Trace("+sysRemoveInstalledFiles");
  // A file system mounted at the root (a bind mount of a folder on another
  // disk) is emptied and stays: its mount is the operator's.
  auto mounted = isMountRoot(layout::kRoot);
  Error err = mounted && *mounted ? removeCreatedBelow(layout::kRoot, [](std::string_view) { return false; })
                                  : removeTree(layout::kRoot);
  logger::Trace("-sysRemoveInstalledFiles");
  return err;
}

std::optional<std::string> HostSystem::setupProgramDigest() {
  // The running image cannot change while it runs (a write to it fails with
  // "text file busy"), so its digest is that of every copy made of it.
  auto fd = openFile(kSelf, O_RDONLY);
  if (!fd) return std::nullopt;
  auto digest = sha256OfFd(fd->get(), kSelf);
  if (!digest) return std::nullopt;
  return *digest;
}

CheckResult HostSystem::compareInstalled(const InstallRecord& expected) {
  return checkInstallation(expected, installedPaths());
}

Result<std::optional<Journal>> HostSystem::readJournal() { return qv6::readJournal(layout::kStateDir); }
Error HostSystem::writeJournal(const Journal& journal) { return qv6::writeJournal(layout::kStateDir, journal); }
Result<std::optional<InstallRecord>> HostSystem::readRecord() { return readInstallRecord(layout::kStateDir); }
Error HostSystem::writeRecord(const InstallRecord& record) { return writeInstallRecord(record, layout::kStateDir); }

Error HostSystem::removeRecord() {
  if (auto err = removeInstallRecord(layout::kStateDir)) return err;
  if (::rmdir(layout::kStateDir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return Error::fromErrno(errno, "remove", layout::kStateDir);
  }
  return {};
}

Result<std::optional<RunHistory>> HostSystem::readHistory() { return qv6::readHistory(layout::kStateDir); }
Error HostSystem::writeHistory(const RunHistory& history) { return qv6::writeHistory(layout::kStateDir, history); }

Error HostSystem::removeStateFolder() {
  // The run history stays, as a package manager's log outlives a removal:
  // the next installation continues it. Only a regular file is kept.
  struct stat st {};
  const std::string history = layout::kStateDir + "/" + layout::kHistoryFile;
  const bool keepHistory = ::lstat(history.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (auto err = keepHistory ? removeCreatedBelow(layout::kStateDir,
                                                  [](std::string_view rel) { return rel == layout::kHistoryFile; })
                             : removeTree(layout::kStateDir)) {
    return err;
  }
  const std::string parent = layout::kStateDir.substr(0, layout::kStateDir.find_last_of('/'));
  if (auto dir = openFile(parent.c_str(), O_RDONLY | O_DIRECTORY); dir && ::fsync(dir->get()) != 0) {
    logger::Warn("Error flushing {}: {}", parent, errnoText(errno));
  }
  return {};
}

Error HostSystem::syncWrittenFiles() {
  // Everything a run writes lives on the file systems of these paths.
  static const std::vector<std::string> paths = {layout::kRoot, "/opt", layout::kUnitDir,
                                                 parentPath(layout::kInstalledSetup), layout::kStateDir};
  return syncFileSystems(paths);
}

std::string HostSystem::now() { return utcNow(); }

void HostSystem::stopOnSignals() { qv6::stopOnSignals(); }
void HostSystem::holdSignals() { qv6::holdSignals(); }
int HostSystem::pendingSignal() { return qv6::pendingSignal(); }
Error HostSystem::interruption() { return qv6::interruption(); }

int runOnHost(std::string_view command, std::string_view startLine, std::string_view title, int (*body)(Run& run)) {
  // How the copies are shown, decided before anything is written: with
  // plain or no bars and colour off, the console form of the log loses its
  // colours too, so the output holds no escape code at all.
  const ProgressChoice progress =
      chooseProgressMode(qv6::settings().text(key::kProgress), std::getenv("QV6SETUP_PROGRESS"));
  setProgressMode(progress.mode);
  initInstallerLog(command, progress.mode == ProgressMode::Bar || console::colourOn());
  logger::Info(logger::MessageId::RunStart, "{}", startLine);
  if (progress.ignored) {
    logger::Warn("QV6SETUP_PROGRESS names no progress mode (bar, plain, none), progress bars are drawn: {}",
                 *progress.ignored);
  }
  printBanner(title);
  auto lock = takeRunLockOrRefuse();
  const int status = [&] {
    if (!lock || refuseLinkedRoot()) return kExitFailure;
    HostSystem system;
    const RunSettings settings = RunSettings::from(qv6::settings());
    RunJournal journal(system);
    Run run{system, settings, journal};
    return body(run);
  }();
  // The run's outcome, for the system journal: the log file has its own
  // last lines.
  logger::setStep({});
  if (status == kExitSuccess) {
    logger::journalEvent(logger::Level::Info, logger::MessageId::RunSuccess,
                         fmt::format("qv6-setup {} succeeded", command));
  } else {
    logger::journalEvent(logger::Level::Error, logger::MessageId::RunFailure,
                         fmt::format("qv6-setup {} failed with exit status {}", command, status));
  }
  return status;
}

}  // namespace qv6
