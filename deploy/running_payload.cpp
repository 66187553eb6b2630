/*
 * Reads the payload out of the running program's own image. Both openers build the archive on the
 * image's shared descriptor; one returns a subtree, the other passes an entry's text to the
 * manifest parser. Entries are copied to a descriptor, so readPayloadFile goes through a memory
 * file and reads that back into a string.
 */
#include "deploy/running_payload.h"

#include <sys/mman.h>
#include <unistd.h>

#include "archive/payload_archive.h"
#include "base/unique_fd.h"
#include "host/self_image.h"

namespace qv6 {

Result<std::unique_ptr<PayloadTree>> openPayloadTree() {
  const auto& image = SelfImage::running();
  if (!image) return image.error();
  auto archive = openPayloadArchive(image->sharedFd());
  if (!archive) return archive.error();
  return (*archive)->sub("data/linux_amd64");
}

Result<std::string> readPayloadFile(const PayloadTree& tree, std::string_view path) {
  auto file = tree.open(path);
  if (!file) return file.error();
  UniqueFd memory(::memfd_create("qv6-payload-entry", MFD_CLOEXEC));
  if (!memory) return Error::fromErrno(errno, "memfd_create", path);
  for (;;) {
    auto copied = (*file)->copyChunkTo(memory.get(), 1 << 20);
    if (!copied) return copied.error();
    if (*copied == 0) break;
  }
  // The entry's stated size fixes the length: fewer bytes in the memory file end in the "short
  // entry" error, and a size of 0 returns an empty string without a read.
  std::string content((*file)->info().size, '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pread(memory.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) return Error("read " + std::string(path) + ": short entry");
    done += static_cast<std::size_t>(n);
  }
  return content;
}

Result<PayloadManifest> readPayloadManifest() {
  const auto& image = SelfImage::running();
  if (!image) return image.error();
  auto archive = openPayloadArchive(image->sharedFd());
  if (!archive) return archive.error();
  auto text = readPayloadFile(**archive, kManifestEntry);
  if (!text) return text.error();
  return parsePayloadManifest(*text);
}

}  // namespace qv6
