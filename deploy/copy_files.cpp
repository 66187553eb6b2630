#include "deploy/copy_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/cpu_quota.h"
#include "base/unique_fd.h"
#include "deploy/copy_ahead.h"
#include "deploy/copy_engine.h"
#include "deploy/file_copy.h"
#include "deploy/folder_copy.h"
#include "deploy/thread_budget.h"
#include "files/remove_tree.h"
#include "host/layout.h"
#include "logger/logger.h"

namespace qv6 {
namespace {

struct TraceExit {
  const char* name;
  ~TraceExit() { logger::Trace("-{}", name); }
};

// Replaces the host folder `destination` with a copy of the payload folder
// `source`: whatever was below it before, files added by hand included, is
// removed first.
Error replaceFolder(const PayloadTree& payload, std::string_view source, const std::string& destination,
                    const BarOutput& bars, ThreadBudget& budget) {
  if (localDirExists(destination)) {
    logger::Debug("Removing directory {}", destination);
    if (auto err = removeTree(destination)) {
      logger::Warn("Could not remove directory {}: {}", destination, err.text());
    }
    logger::Debug("Creating directory {}", destination);
    if (auto err = makeDirAll(destination, layout::kFolderMode)) {
      logger::Error("Error creating directory {}: {}", destination, err.text());
      return err;
    }
  }
  logger::Debug("Copying '{}' to {}", source, destination);
  if (auto err = copyDirWithProgress(payload, source, destination, bars, budget)) {
    logger::Error("Error copying '{}' to {}: {}", source, destination, err.text());
    return err;
  }
  return {};
}

}  // namespace

Error sysChmodPlusX(const std::string& path) {
  logger::Trace("+sysChmodPlusX {}", path);
  TraceExit done{"sysChmodPlusX"};
  // The bits are set through a descriptor of the file itself: a symbolic
  // link at the name is not followed (the open fails with the system's
  // text) and only a regular file is changed; the non-blocking open keeps a
  // FIFO there from holding the run.
  auto fd = openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fd.error();
  if (auto err = requireRegularFile(fd->get(), path)) return err;
  if (::fchmod(fd->get(), 0755) != 0) return Error::fromErrno(errno, "chmod", path);
  return {};
}

Error copyFiles(const PayloadTree& payload, bool keepConfig, const DeployOptions& options) {
  logger::Trace("+copyFiles");
  TraceExit done{"copyFiles"};

  using layout::Placement;
  auto hostPath = [&options](const layout::PayloadPlace& place) {
    return options.root + "/" + std::string(place.installed);
  };
  ThreadBudget budget(options.threads != 0 ? options.threads : workerThreadLimit());

  // The server programs are most of the payload's bytes: they are copied
  // ahead, from the start, on a thread of the budget, and each is reported
  // in its turn below.
  std::vector<CopyAhead::File> programs;
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    if (place.placement == Placement::Program) programs.push_back({std::string(place.payload), hostPath(place)});
  }
  CopyAhead programsAhead(payload, budget, programs);

  std::size_t program = 0;
  for (const layout::PayloadPlace& place : layout::kPayloadPlaces) {
    const std::string destination = hostPath(place);
    switch (place.placement) {
      case Placement::Tree:
        if (auto err = replaceFolder(payload, place.payload, destination, options.bars, budget)) return err;
        break;
      case Placement::Config:
        if (keepConfig &&
            localFileExists(options.configOf.empty() ? destination
                                                     : options.configOf + "/" + std::string(place.installed))) {
          logger::Debug("Preserving existing {}", place.payload);
          break;
        }
        [[fallthrough]];
      case Placement::File:
        logger::Debug("Copying {} to {}", place.payload, destination);
        if (auto err = copyFileWithProgress(payload, place.payload, destination, options.bars, budget)) {
          logger::Error("Error copying {} to {}: {}", place.payload, destination, err.text());
          return err;
        }
        break;
      case Placement::Program:
        logger::Debug("Copying {} to {}", place.payload, destination);
        if (auto err = programsAhead.copyWithProgress(program++, options.bars)) {
          logger::Error("Error copying {} to {}: {}", place.payload, destination, err.text());
          return err;
        }
        if (auto err = sysChmodPlusX(destination)) {
          logger::Error("Error setting execute permission on {}: {}", destination, err.text());
          return err;
        }
        break;
    }
  }

  logger::Debug("All files and folders copied");
  return {};
}

}  // namespace qv6
