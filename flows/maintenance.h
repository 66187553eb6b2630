// The maintenance sequence: update/upgrade or repair of an installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/payload_manifest.h"
#include "archive/payload_tree.h"
#include "deploy/staged_tree.h"
#include "flows/refusal.h"
#include "flows/steps.h"

namespace qv6 {

// Stops the active workers, Web/REST and the database, replaces the program
// files (keeping marlod.toml unless `repair`), starts the database, runs the
// database maintenance tasks, and starts Web/REST and the workers again.
// Returns the exit status: 1 when a step up to the start of Web/REST fails,
// 0 otherwise (also when workers failed to start). `recordedWorkers`: the
// workers an interrupted maintenance recorded as active; those that still
// exist are started again at the end too. Each step is recorded in the run
// journal first.
int update(Run& run, const PayloadTree& payload, bool repair, const std::vector<std::string>& recordedWorkers = {});

// The room a maintenance's staged tree needs beside the installed one on the
// root's file system: each payload file in whole 4 KiB blocks (the
// configuration an update keeps aside), a block per folder.
struct StagingRoom {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};
StagingRoom stagingRoom(const PayloadManifest& manifest, bool keepConfig);

// The refusal of a maintenance whose staged tree does not fit in `free`;
// none when it fits.
std::optional<Refusal> stagingRefusal(const StagingRoom& room, const FreeSpace& free);

// The workers a maintenance stops and starts again: those active now, and
// those remembered as stopped by an earlier run (`remembered`) that still
// have a unit file (`existing`), sorted; `added` the remembered ones.
struct WorkerList {
  std::vector<std::string> workers;
  std::vector<std::string> added;
};
WorkerList workersToRestart(std::vector<std::string> active, const std::vector<std::string>& remembered,
                            const std::vector<std::string>& existing);

// The workers remembered as stopped: those the journal keeps, and those an
// interrupted maintenance recorded as active.
std::vector<std::string> rememberedWorkers(const RunJournal& journal, const std::vector<std::string>& recordedWorkers);

}  // namespace qv6
