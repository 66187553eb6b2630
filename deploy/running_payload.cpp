#include "deploy/running_payload.h"

#include "archive/payload_archive.h"
#include "host/self_image.h"

namespace qv6 {

Result<std::unique_ptr<PayloadTree>> openPayloadTree() {
  const auto& image = SelfImage::running();
  if (!image) return image.error();
  auto archive = openPayloadArchive(image->sharedFd());
  if (!archive) return archive.error();
  return (*archive)->sub("data/linux_amd64");
}

}  // namespace qv6
