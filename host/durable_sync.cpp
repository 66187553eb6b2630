#include "host/durable_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "logger/logger.h"

namespace qv6 {

Error syncFileSystems(const std::vector<std::string>& paths) {
  logger::Trace("+syncFileSystems");
  Error first;
  std::set<dev_t> done;
  for (const std::string& path : paths) {
    auto fd = openFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
      // Nothing was written below a path that cannot be opened; its parent
      // is in the list when it matters.
      logger::Debug("Not flushing {}: {}", path, fd.error().text());
      continue;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      if (!first) first = Error::fromErrno(errno, "stat", path);
      continue;
    }
    if (!done.insert(st.st_dev).second) continue;
    logger::Debug("Flushing the file system of {}", path);
    if (::syncfs(fd->get()) != 0 && !first) first = Error::fromErrno(errno, "syncfs", path);
  }
  if (first) logger::Error("Error flushing file systems: {}", first.text());
  logger::Trace("-syncFileSystems");
  return first;
}

}  // namespace qv6
