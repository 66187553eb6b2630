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
    if (auto err = makeDirAll(destination, 0755)) {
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

  const std::string data = options.root + "/data";
  const std::string bin = options.root + "/bin";
  ThreadBudget budget(options.threads != 0 ? options.threads : workerThreadLimit());

  // The server programs are most of the payload's bytes: they are copied
  // ahead, from the start, on a thread of the budget, and each is reported
  // in its turn below.
  constexpr const char* kPrograms[] = {"marlod", "qv6-webrest", "qv6-wrk"};
  std::vector<CopyAhead::File> programs;
  for (const char* name : kPrograms) programs.push_back({name, bin + "/" + name});
  CopyAhead programsAhead(payload, budget, programs);

  if (auto err = replaceFolder(payload, "roots", data + "/roots", options.bars, budget)) return err;
  if (auto err = replaceFolder(payload, "templates", data + "/templates", options.bars, budget)) return err;

  const std::string licence = bin + "/qvseula.pdf";
  logger::Debug("Copying qvseula.pdf to {}", licence);
  if (auto err = copyFileWithProgress(payload, "qvseula.pdf", licence, options.bars, budget)) {
    logger::Error("Error copying qvseula.pdf to {}: {}", licence, err.text());
    return err;
  }

  const std::string config = data + "/marlod.toml";
  if (keepConfig && localFileExists(config)) {
    logger::Debug("Preserving existing marlod.toml");
  } else {
    logger::Debug("Copying marlod.toml to {}", config);
    if (auto err = copyFileWithProgress(payload, "marlod.toml", config, options.bars, budget)) {
      logger::Error("Error copying marlod.toml to {}: {}", config, err.text());
      return err;
    }
  }

  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto& [name, program] = programs[i];
    logger::Debug("Copying {} to {}", name, program);
    if (auto err = programsAhead.copyWithProgress(i, options.bars)) {
      logger::Error("Error copying {} to {}: {}", name, program, err.text());
      return err;
    }
    if (auto err = sysChmodPlusX(program)) {
      logger::Error("Error setting execute permission on {}: {}", program, err.text());
      return err;
    }
  }

  logger::Debug("All files and folders copied");
  return {};
}

}  // namespace qv6
