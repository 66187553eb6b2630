// A System that holds the host in memory and records, in order, every call
// that changes the host or acts on a unit, each run journal write among
// them, so that a test reads what a flow did as a script:
//   "journal new-installation: Creating folders", "mkdir /opt/Tellurix/ServerV6/data", ...
// A failure is planted by the call's text (failures["stop qv6-webrest"]);
// a stop signal by the call during which it comes (signalDuring).
#pragma once

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "flows/system.h"
#include "host/layout.h"
#include "support/fake_payload_tree.h"

namespace qv6::testing {

class FakeSystem : public System {
 public:
  // The host as the flows find it.
  std::set<std::string> files;           // what fileExists finds (no folders)
  std::set<std::string> workers;         // worker unit files ("qv6-wrk-a.service")
  std::set<std::string> active;          // active units ("qv6-wrk-a.service", "qv6-webrest")
  std::vector<std::string> evidence;     // installationEvidence()
  RootSnapshot root;                     // snapshotRoot()
  std::optional<std::string> changedLater;  // changedSinceJournal()
  std::optional<Journal> journal;        // the journal file; writes replace it
  Error journalReadError;                // a journal that cannot be read
  std::optional<InstallRecord> record;   // the record file; writes replace it
  Error recordReadError;
  // The run history; its writes replace it and are not among the calls.
  std::optional<RunHistory> history;
  Error historyReadError;
  Error historyWriteError;
  std::optional<PayloadManifest> manifest = PayloadManifest{.version = "6.2.60"};  // none: cannot be read
  TrustText trust{.key = std::string(32, 'k')};    // the program's signing key and rotations
  std::optional<std::string> setupDigest = std::string(64, 'a');  // setupProgramDigest()
  std::map<std::string, std::string> output;       // a program's output by "<name> <first argument>"
  std::string clock = "2026-12-16T13:58:01Z";
  std::map<std::string, Error> failures;           // by call text
  std::set<std::string> failOnce;                  // failures that hold for their first call only
  std::string signalDuring;                        // the call during which SIGTERM comes
  // The staged entries of a maintenance, the free room on the root's file
  // system, and whether a replaced tree was there to keep.
  std::vector<ExchangeEntry> staged = {{.path = "data/roots", .inode = 11}, {.path = "bin/marlod", .inode = 12}};
  FreeSpace space{.bytes = 1ULL << 40, .inodes = 1ULL << 30};
  bool replacedTree = true;
  // An update's snapshot: the copies it takes, and the units that stop
  // during the next health window that watches them (by unit name).
  std::vector<ExchangeEntry> snapshot = {{.path = "data/db", .inode = 21}, {.path = "data/marlod.toml", .inode = 22}};
  std::set<std::string> unhealthy;
  // The kept previous version the operator's rollback finds.
  KeptVersion kept{.entries = {{.path = "data/roots", .inode = 31}, {.path = "bin/marlod", .inode = 32}},
                   .snapshot = {{.path = "data/marlod.toml", .inode = 41}, {.path = "data/db", .inode = 42}},
                   .snapshotKept = true};
  CheckResult comparison;                          // compareInstalled()
  std::optional<InstallRecord> compared;           // what it was last asked to compare with

  // What happened, in order.
  std::vector<std::string> calls;
  std::vector<Journal> journalWrites;

  // The calls that start with `prefix` ("stop ", "journal ").
  [[nodiscard]] std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }

  Error validateSignatures() override { return outcome("check signatures"); }
  Result<TrustText> programTrust() override { return trust; }
  Result<std::unique_ptr<PayloadTree>> openPayload() override {
    if (Error err = outcome("open payload")) return err;
    return std::unique_ptr<PayloadTree>(std::make_unique<FakePayloadTree>());
  }
  Result<PayloadManifest> payloadManifest() override {
    if (!manifest) return Error("open manifest.json: no such file or directory");
    return *manifest;
  }

  CommandResult runProgram(const std::string& program, const std::vector<CommandArg>& args) override {
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string key = args.empty() ? name : name + " " + args.front().value;
    CommandResult result;
    result.error = outcome(fmt::format("run {} {}", name, describeArgs(args)));
    result.exitStatus = result.error ? 1 : 0;
    if (auto it = output.find(key); it != output.end()) result.output = result.loggedOutput = it->second;
    return result;
  }
  Result<std::string> databasePassword() override { return std::string("db-password"); }

  Error startDatabaseService() override { return start("qv6-marlodb", "start database"); }
  Error installWebRestService() override { return outcome("install webrest"); }
  Error startWebRestService() override { return start("qv6-webrest", "start webrest"); }
  Error startService(const std::string& unit) override { return start(unit, "start " + unit); }
  Error stopService(const std::string& unit) override {
    Error err = outcome("stop " + unit);
    if (!err) active.erase(unit);
    return err;
  }
  Error stopAndRemoveService(const std::string& unit) override {
    Error err = outcome("remove " + unit);
    if (!err) {
      active.erase(unit);
      workers.erase(unit);
    }
    return err;
  }
  bool serviceActive(const std::string& unit) override { return active.contains(unit); }
  Result<std::vector<std::string>> allWorkers() override {
    if (auto it = failures.find("list workers"); it != failures.end()) return it->second;
    return std::vector<std::string>(workers.begin(), workers.end());
  }
  Result<std::vector<std::string>> activeWorkers() override {
    if (auto it = failures.find("list active workers"); it != failures.end()) return it->second;
    std::vector<std::string> out;
    for (const auto& worker : workers) {
      if (active.contains(worker)) out.push_back(worker);
    }
    return out;
  }

  bool fileExists(const std::string& path) override { return files.contains(path); }
  bool pathMissing(const std::string& path) override { return !files.contains(path); }
  Error makeFolder(const std::string& path) override { return outcome("mkdir " + path); }
  Error copyPayload(const PayloadTree&, bool keepConfig) override {
    return outcome(keepConfig ? "copy payload, keeping marlod.toml" : "copy payload");
  }
  Result<std::vector<ExchangeEntry>> stagePayload(const PayloadTree&, bool keepConfig) override {
    if (Error err = outcome(keepConfig ? "copy payload, keeping marlod.toml" : "copy payload")) return err;
    return staged;
  }
  Error exchangeEntry(const ExchangeEntry& entry) override { return outcome("exchange " + entry.path); }
  Error undoExchange(const std::vector<ExchangeEntry>& entries) override {
    return outcome(fmt::format("undo exchange of {} entries", entries.size()));
  }
  Error settleExchange() override { return outcome("set the replaced tree aside"); }
  Result<bool> keepPrevious() override {
    if (Error err = outcome("keep previous")) return err;
    return replacedTree;
  }
  Result<FreeSpace> freeSpace() override {
    if (auto it = failures.find("free space"); it != failures.end()) return it->second;
    return space;
  }
  Result<TakenSnapshot> takeSnapshot() override {
    if (Error err = outcome("take snapshot")) return err;
    return TakenSnapshot{.entries = snapshot, .method = CloneMethod::Reflink, .bytes = 4096};
  }
  Result<std::uint64_t> snapshotRoom() override {
    if (auto it = failures.find("snapshot room"); it != failures.end()) return it->second;
    return std::uint64_t{4096};
  }
  Error restoreSnapshot(const std::vector<ExchangeEntry>& entries) override {
    return outcome(fmt::format("restore snapshot of {} entries", entries.size()));
  }
  Error restoreUnitFiles() override { return outcome("restore unit files"); }
  Error removeSnapshot() override { return outcome("remove snapshot"); }
  Error keepSnapshot() override { return outcome("keep snapshot"); }
  Result<KeptVersion> keptVersion(bool database) override {
    if (Error err = outcome(database ? "find kept version with database" : "find kept version")) return err;
    KeptVersion found = kept;
    if (!database) std::erase_if(found.snapshot, [](const ExchangeEntry& e) { return e.path == "data/db"; });
    return found;
  }
  Error stageKeptVersion() override { return outcome("stage kept version"); }
  Error watchServices(const std::vector<std::string>& units) override {
    if (Error err = outcome(fmt::format("watch {}", fmt::join(units, " ")))) return err;
    for (const std::string& unit : units) {
      if (unhealthy.erase(unit) > 0) return Error(unit + " stopped 3 s after it started: it is failed");
    }
    return {};
  }
  std::chrono::seconds healthWindow() override { return std::chrono::seconds(30); }
  Error configureUninstaller() override { return outcome("configure uninstaller"); }
  std::vector<std::string> installationEvidence() override { return evidence; }
  Result<RootSnapshot> snapshotRoot() override {
    if (auto it = failures.find("snapshot root"); it != failures.end()) return it->second;
    return root;
  }
  Error removeRunsWork(const RootSnapshot& before) override {
    return outcome(fmt::format("remove the run's work ({})", before.describe()));
  }
  Result<std::optional<std::string>> changedSinceJournal(const RootSnapshot&, std::chrono::seconds) override {
    if (auto it = failures.find("look for changes"); it != failures.end()) return it->second;
    return changedLater;
  }
  Error removeInstalledFiles() override { return outcome("remove root"); }
  std::optional<std::string> setupProgramDigest() override { return setupDigest; }
  CheckResult compareInstalled(const InstallRecord& expected) override {
    compared = expected;
    return comparison;
  }

  Result<std::optional<Journal>> readJournal() override {
    if (journalReadError) return journalReadError;
    return journal;
  }
  Error writeJournal(const Journal& written) override {
    std::string text = written.run ? fmt::format("journal {}: {}", runKindName(written.run->kind), written.run->step)
                                   : fmt::format("journal ended: {}", written.lastRun->result);
    if (written.run && written.run->exchange) {
      text += written.run->exchange->at.empty() ? " (exchange planned)"
                                                : " (exchanging " + written.run->exchange->at + ")";
    }
    if (Error err = outcome(text)) return err;
    journal = written;
    journalWrites.push_back(written);
    return {};
  }
  Result<std::optional<InstallRecord>> readRecord() override {
    if (recordReadError) return recordReadError;
    return record;
  }
  Error writeRecord(const InstallRecord& written) override {
    if (Error err = outcome("write record")) return err;
    record = written;
    return {};
  }
  Error removeRecord() override { return outcome("remove record"); }
  Result<std::optional<RunHistory>> readHistory() override {
    if (historyReadError) return historyReadError;
    return history;
  }
  Error writeHistory(const RunHistory& written) override {
    if (historyWriteError) return historyWriteError;
    history = written;
    return {};
  }
  Error removeStateFolder() override { return outcome("remove state folder"); }
  Error syncWrittenFiles() override { return outcome("sync"); }

  std::string now() override { return clock; }

  void stopOnSignals() override { signalsStop_ = true; }
  void holdSignals() override { signalsStop_ = false; }
  int pendingSignal() override { return signal_; }
  Error interruption() override {
    if (signal_ == 0 || !signalsStop_) return {};
    return Error("interrupted by SIGTERM");
  }

 private:
  // Records the call, lets the signal come, returns the planted failure.
  Error outcome(const std::string& call) {
    calls.push_back(call);
    if (call == signalDuring) signal_ = SIGTERM;
    auto it = failures.find(call);
    if (it == failures.end()) return {};
    Error err = it->second;
    if (failOnce.erase(call) > 0) failures.erase(it);
    return err;
  }
  Error start(const std::string& unit, const std::string& call) {
    Error err = outcome(call);
    if (!err) active.insert(unit);
    return err;
  }

  bool signalsStop_ = false;
  int signal_ = 0;
};

}  // namespace qv6::testing
