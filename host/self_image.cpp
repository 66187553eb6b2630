#include "host/self_image.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qv6 {

Result<SelfImage> SelfImage::open(const std::string& exeLink) {
  // Opened before the path is resolved: the descriptor pins the file that is
  // read; the path only names where its signature lies.
  auto file = openFile(exeLink.c_str(), O_RDONLY);
  if (!file) return file.error();
  char resolved[PATH_MAX];
  if (::realpath(exeLink.c_str(), resolved) == nullptr) return Error::fromErrno(errno, "realpath", exeLink);
  return SelfImage(std::make_shared<const UniqueFd>(std::move(*file)), resolved);
}

const Result<SelfImage>& SelfImage::running() {
  static const Result<SelfImage> image = open("/proc/self/exe");
  return image;
}

}  // namespace qv6
