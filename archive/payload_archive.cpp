#include "archive/payload_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv6 {
namespace {

// Record layouts of the ZIP format (PKWARE APPNOTE 6.3): signatures and the
// sizes of the fixed parts.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnixHost = 3;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodZstd = 93;
// Encrypted data (bit 0), strong encryption (bit 6), encrypted central
// directory (bit 13).
constexpr std::uint16_t kEncryptedFlags = 0x0001 | 0x0040 | 0x2000;

// Largest buffer of the read/write fallback, used only where the kernel can
// copy neither file to file nor file to descriptor.
constexpr std::size_t kFallbackBuffer = 128 * 1024;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

Error malformed(std::string_view text) { return Error(fmt::format("payload archive: {}", text)); }

// An entry name for messages: quoted, with control bytes (NUL included)
// written as \xNN so that the message stays one readable line.
std::string shown(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool addOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }

// Reads exactly `size` bytes at `offset`; a short read means the file ends
// early.
Error readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read");
    if (n == 0) return malformed("truncated");
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Finds the end records and from them the central directory, which must end
// exactly where the end records begin: an archive whose offsets were not
// counted from the start of the file fails here.
Result<Directory> readEndRecords(int fd, std::uint64_t fileSize) {
  if (fileSize < kEndSize) return malformed("truncated: no end of central directory record");
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
  const std::uint64_t tailStart = fileSize - tailSize;
  std::vector<std::uint8_t> tail(tailSize);
  if (auto err = readAt(fd, tail.data(), tail.size(), tailStart)) return err;

  // The record whose comment runs exactly to the end of the file.
  std::size_t at = tailSize - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (le32(&tail[at]) == kEndSig && at + kEndSize + le16(&tail[at + 20]) == tailSize) {
      found = true;
      break;
    }
  }
  if (!found) return malformed("no end of central directory record (not an archive, or truncated)");
  const std::uint8_t* end = &tail[at];
  const std::uint64_t endOffset = tailStart + at;
  if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != le16(end + 10)) {
    return malformed("multi-volume archives are not supported");
  }
  Directory dir{le16(end + 10), le32(end + 16), le32(end + 12)};
  std::uint64_t recordsStart = endOffset;

  std::array<std::uint8_t, kLocator64Size> locator{};
  const bool haveLocator = endOffset >= kLocator64Size &&
                           !readAt(fd, locator.data(), locator.size(), endOffset - kLocator64Size) &&
                           le32(locator.data()) == kLocator64Sig;
  if (haveLocator) {
    const std::uint64_t locatorOffset = endOffset - kLocator64Size;
    const std::uint64_t end64Offset = le64(&locator[8]);
    if (le32(&locator[4]) != 0 || le32(&locator[16]) > 1) return malformed("multi-volume archives are not supported");
    if (end64Offset > locatorOffset || locatorOffset - end64Offset < kEnd64Size) {
      return malformed(fmt::format("ZIP64 end record offset {} outside the file", end64Offset));
    }
    std::array<std::uint8_t, kEnd64Size> end64{};
    if (auto err = readAt(fd, end64.data(), end64.size(), end64Offset)) return err;
    if (le32(end64.data()) != kEnd64Sig) return malformed("no ZIP64 end of central directory record where expected");
    if (le32(&end64[16]) != 0 || le32(&end64[20]) != 0 || le64(&end64[24]) != le64(&end64[32])) {
      return malformed("multi-volume archives are not supported");
    }
    dir = Directory{le64(&end64[32]), le64(&end64[48]), le64(&end64[40])};
    recordsStart = end64Offset;
  } else if (dir.entries == 0xFFFF || dir.offset == 0xFFFFFFFF || dir.size == 0xFFFFFFFF) {
    return malformed("ZIP64 end records missing");
  }

  std::uint64_t dirEnd = 0;
  if (addOverflows(dir.offset, dir.size, &dirEnd) || dirEnd != recordsStart) {
    return malformed(
        fmt::format("central directory (offset {}, size {}) does not end where the end records begin (offset {}); "
                    "offsets must count from the start of the file",
                    dir.offset, dir.size, recordsStart));
  }
  if (dir.entries > dir.size / kCentralSize) return malformed("truncated central directory");
  return dir;
}

struct Entry {
  std::string name;  // as stored, folders ending in '/'
  bool isDir = false;
  std::uint16_t method = kMethodStored;
  std::uint64_t size = 0;            // content bytes
  std::uint64_t compressedSize = 0;  // bytes in the archive
  std::uint64_t localOffset = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t dataEnd = 0;
  unsigned mode = 0;  // permission bits of an entry made on Unix, else 0
};

Error checkName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return malformed(fmt::format("NUL byte in entry name {}", shown(name)));
  if (name.empty()) return malformed("entry with an empty name");
  if (name.front() == '/') return malformed(fmt::format("entry {} has an absolute path", shown(name)));
  std::string_view path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  std::vector<std::string_view> elements;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    elements.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto element : elements) {
    if (element == "..") return malformed(fmt::format("entry {} has a path containing \"..\"", shown(name)));
  }
  for (auto element : elements) {
    if (element.empty() || element == ".") {
      return malformed(fmt::format("entry {} has an empty or \".\" path element", shown(name)));
    }
  }
  return {};
}

// The values of a central entry that a ZIP64 extra field may replace: only
// those saved as all ones are in the field, in this order.
struct Zip64Values {
  std::uint64_t size;
  std::uint64_t compressedSize;
  std::uint64_t localOffset;
  std::uint32_t disk;
};

Error applyZip64Extra(std::string_view name, const std::uint8_t* extra, std::size_t extraSize, Zip64Values& v) {
  const bool needSize = v.size == 0xFFFFFFFF;
  const bool needCompressed = v.compressedSize == 0xFFFFFFFF;
  const bool needOffset = v.localOffset == 0xFFFFFFFF;
  const bool needDisk = v.disk == 0xFFFF;
  bool found = false;
  for (std::size_t at = 0; at + 4 <= extraSize;) {
    const std::uint16_t id = le16(extra + at);
    const std::size_t size = le16(extra + at + 2);
    if (size > extraSize - at - 4) return malformed(fmt::format("entry {} has a truncated extra field", shown(name)));
    if (id == kZip64ExtraId && !found) {
      found = true;
      const std::uint8_t* p = extra + at + 4;
      std::size_t left = size;
      auto take64 = [&](std::uint64_t& value) {
        if (left < 8) return false;
        value = le64(p);
        p += 8;
        left -= 8;
        return true;
      };
      bool ok = (!needSize || take64(v.size)) && (!needCompressed || take64(v.compressedSize)) &&
                (!needOffset || take64(v.localOffset));
      if (ok && needDisk) {
        ok = left >= 4;
        if (ok) v.disk = le32(p);
      }
      if (!ok) return malformed(fmt::format("entry {} has a ZIP64 extra field that is too short", shown(name)));
    }
    at += 4 + size;
  }
  if (!found && (needSize || needCompressed || needOffset || needDisk)) {
    return malformed(fmt::format("entry {} lacks its ZIP64 extra field", shown(name)));
  }
  return {};
}

Result<std::vector<Entry>> readCentralDirectory(int fd, const Directory& dir) {
  std::vector<std::uint8_t> cd(static_cast<std::size_t>(dir.size));
  if (auto err = readAt(fd, cd.data(), cd.size(), dir.offset)) return err;
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(dir.entries));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (cd.size() - at < kCentralSize) return malformed("truncated central directory");
    const std::uint8_t* h = &cd[at];
    if (le32(h) != kCentralSig)
      return malformed(fmt::format("bad central directory entry at offset {}", dir.offset + at));
    const std::size_t nameSize = le16(h + 28);
    const std::size_t extraSize = le16(h + 30);
    const std::size_t commentSize = le16(h + 32);
    if (cd.size() - at - kCentralSize < nameSize + extraSize + commentSize) {
      return malformed("truncated central directory");
    }
    Entry entry;
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralSize), nameSize);
    if (auto err = checkName(entry.name)) return err;
    entry.isDir = entry.name.back() == '/';

    const std::uint16_t flags = le16(h + 8);
    const std::uint16_t method = le16(h + 10);
    if ((flags & kEncryptedFlags) != 0) return malformed(fmt::format("entry {} is encrypted", shown(entry.name)));
    if (method != kMethodStored && method != kMethodZstd) {
      return malformed(fmt::format(
          "entry {} uses compression method {}; only stored and Zstandard (93) entries are supported",
          shown(entry.name), method));
    }
    Zip64Values v{le32(h + 24), le32(h + 20), le32(h + 42), le16(h + 34)};
    if (auto err = applyZip64Extra(entry.name, h + kCentralSize + nameSize, extraSize, v)) return err;
    if (v.disk != 0) return malformed("multi-volume archives are not supported");
    if (method == kMethodStored && v.size != v.compressedSize) {
      return malformed(
          fmt::format("entry {} is stored with {} bytes but declares {}", shown(entry.name), v.compressedSize, v.size));
    }
    if (entry.isDir && (v.size != 0 || method != kMethodStored)) return malformed(fmt::format("folder entry {} has content", shown(entry.name)));
    const std::uint32_t mode = le32(h + 38) >> 16;
    if (le16(h + 4) >> 8 == kUnixHost && (mode & S_IFMT) == S_IFLNK) {
      return malformed(fmt::format("entry {} is a symbolic link; links are not supported", shown(entry.name)));
    }
    if (le16(h + 4) >> 8 == kUnixHost) entry.mode = mode & 07777;
    entry.method = method;
    entry.size = v.size;
    entry.compressedSize = v.compressedSize;
    entry.localOffset = v.localOffset;
    entries.push_back(std::move(entry));
    at += kCentralSize + nameSize + extraSize + commentSize;
  }
  if (at != cd.size()) return malformed("central directory size does not match its entries");
  return entries;
}

// Reads each entry's local header, which must agree with the central entry,
// and places the entry's data; everything must lie before the central
// directory.
Error readLocalHeaders(int fd, std::vector<Entry>& entries, std::uint64_t dirOffset) {
  std::vector<std::uint8_t> header;
  for (auto& entry : entries) {
    header.resize(kLocalSize + entry.name.size());
    std::uint64_t headerEnd = 0;
    if (addOverflows(entry.localOffset, header.size(), &headerEnd) || headerEnd > dirOffset) {
      return malformed(fmt::format("entry {} has its local header outside the archive data (offset {})",
                                   shown(entry.name), entry.localOffset));
    }
    if (auto err = readAt(fd, header.data(), header.size(), entry.localOffset)) return err;
    if (le32(header.data()) != kLocalSig) {
      return malformed(fmt::format("entry {} has no local header at offset {}", shown(entry.name), entry.localOffset));
    }
    const std::string_view localName(reinterpret_cast<const char*>(&header[kLocalSize]),
                                     std::min<std::size_t>(le16(&header[26]), entry.name.size()));
    if (le16(&header[26]) != entry.name.size() || localName != entry.name) {
      return malformed(fmt::format("entry {} has a local header named {}", shown(entry.name), shown(localName)));
    }
    if (le16(&header[8]) != entry.method) {
      return malformed(
          fmt::format("entry {} uses compression method {} in its local header", shown(entry.name), le16(&header[8])));
    }
    if ((le16(&header[6]) & kEncryptedFlags) != 0) {
      return malformed(fmt::format("entry {} is encrypted", shown(entry.name)));
    }
    if (addOverflows(headerEnd, le16(&header[28]), &entry.dataOffset) ||
        addOverflows(entry.dataOffset, entry.compressedSize, &entry.dataEnd) || entry.dataEnd > dirOffset) {
      return malformed(fmt::format("entry {} has data outside the archive data (offset {}, size {})", shown(entry.name),
                                   entry.dataOffset, entry.compressedSize));
    }
  }
  return {};
}

// Every entry, local header and data, must own its bytes.
Error checkOverlaps(const std::vector<Entry>& entries) {
  std::vector<const Entry*> byOffset;
  byOffset.reserve(entries.size());
  for (const auto& entry : entries) byOffset.push_back(&entry);
  std::sort(byOffset.begin(), byOffset.end(),
            [](const Entry* a, const Entry* b) { return a->localOffset < b->localOffset; });
  for (std::size_t i = 1; i < byOffset.size(); ++i) {
    if (byOffset[i]->localOffset < byOffset[i - 1]->dataEnd) {
      return malformed(
          fmt::format("entries {} and {} overlap", shown(byOffset[i - 1]->name), shown(byOffset[i]->name)));
    }
  }
  return {};
}

struct Node {
  std::string path;  // full path in the archive without a trailing '/'; "" for the root
  std::size_t nameStart = 0;
  bool isDir = false;
  bool listed = false;  // named by an entry of its own; folders may also come from paths alone
  std::uint16_t method = kMethodStored;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t dataOffset = 0;
  unsigned mode = 0;
  std::vector<std::uint32_t> children;  // ascending byte order of names

  [[nodiscard]] std::string_view name() const { return std::string_view(path).substr(nameStart); }
};

struct DDictFree {
  void operator()(ZSTD_DDict* ddict) const { ZSTD_freeDDict(ddict); }
};

struct Archive {
  std::shared_ptr<const UniqueFd> image;
  std::vector<Node> nodes;  // nodes[0] is the root
  // The archive's dictionary, digested once and shared by every context
  // (read-only once made); null and 0 when the archive has none.
  std::unique_ptr<ZSTD_DDict, DDictFree> dictionary;
  unsigned dictionaryId = 0;
};

// Loads the dictionary entry, when the archive has one, into `archive`.
Error loadDictionary(Archive& archive) {
  const Node& root = archive.nodes[0];
  auto it = std::find_if(root.children.begin(), root.children.end(),
                         [&](std::uint32_t child) { return archive.nodes[child].name() == kDictionaryEntry; });
  if (it == root.children.end()) return {};
  const Node& node = archive.nodes[*it];
  const std::string name = shown(kDictionaryEntry);
  if (node.isDir) return malformed(fmt::format("{} is not a Zstandard dictionary", name));
  if (node.method != kMethodStored) {
    return malformed(fmt::format("{} is compressed; the dictionary must be stored", name));
  }
  if (node.size > kMaxDictionarySize) {
    return malformed(fmt::format("{} holds {} bytes, more than a dictionary may ({})", name, node.size,
                                 kMaxDictionarySize));
  }
  std::vector<std::uint8_t> content(static_cast<std::size_t>(node.size));
  if (auto err = readAt(archive.image->get(), content.data(), content.size(), node.dataOffset)) return err;
  // Raw content would also make a dictionary; the build only writes trained
  // ones, which carry an ID that frames name.
  archive.dictionaryId = ZSTD_getDictID_fromDict(content.data(), content.size());
  if (archive.dictionaryId == 0) return malformed(fmt::format("{} is not a Zstandard dictionary", name));
  archive.dictionary.reset(ZSTD_createDDict(content.data(), content.size()));
  if (!archive.dictionary) return malformed(fmt::format("{} is not a Zstandard dictionary", name));
  return {};
}

class TreeBuilder {
 public:
  TreeBuilder() {
    Node root;
    root.isDir = true;
    root.listed = true;
    nodes_.push_back(std::move(root));
    index_.emplace("", 0);
  }

  Error add(const Entry& entry) {
    const std::string path = entry.isDir ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
    auto parent = folderFor(path);
    if (!parent) return parent.error();
    if (auto it = index_.find(path); it != index_.end()) {
      Node& existing = nodes_[it->second];
      if (existing.listed) return malformed(fmt::format("duplicate entry {}", shown(path)));
      if (!entry.isDir) return malformed(fmt::format("entry {} is both a file and a folder", shown(path)));
      existing.listed = true;
      return {};
    }
    const std::uint32_t id = addNode(path, *parent, entry.isDir);
    nodes_[id].listed = true;
    nodes_[id].method = entry.method;
    nodes_[id].size = entry.size;
    nodes_[id].compressedSize = entry.compressedSize;
    nodes_[id].dataOffset = entry.dataOffset;
    nodes_[id].mode = entry.mode;
    return {};
  }

  std::vector<Node> finish() && {
    for (auto& node : nodes_) {
      std::sort(node.children.begin(), node.children.end(),
                [this](std::uint32_t a, std::uint32_t b) { return nodes_[a].name() < nodes_[b].name(); });
    }
    return std::move(nodes_);
  }

 private:
  // The folder that holds `path`, made (with its own missing parents) when
  // only paths below it name it.
  Result<std::uint32_t> folderFor(std::string_view path) {
    std::vector<std::string_view> missing;
    std::uint32_t found = 0;
    for (std::string_view p = path;;) {
      const std::size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) break;  // the root holds it
      p = p.substr(0, slash);
      if (auto it = index_.find(std::string(p)); it != index_.end()) {
        found = it->second;
        break;
      }
      missing.push_back(p);
    }
    if (!nodes_[found].isDir) {
      return malformed(fmt::format("entry {} lies below the file {}", shown(path), shown(nodes_[found].path)));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) found = addNode(std::string(*it), found, true);
    return found;
  }

  std::uint32_t addNode(std::string path, std::uint32_t parent, bool isDir) {
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    index_.emplace(path, id);
    Node node;
    node.path = std::move(path);
    node.nameStart = nameStart;
    node.isDir = isDir;
    nodes_.push_back(std::move(node));
    nodes_[parent].children.push_back(id);
    return id;
  }

  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

bool transferUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

class ArchiveFile final : public PayloadFile {
 public:
  ArchiveFile(std::shared_ptr<const Archive> archive, PayloadEntryInfo info, std::uint64_t dataOffset)
      : archive_(std::move(archive)), info_(std::move(info)), next_(dataOffset), end_(dataOffset + info_.size) {}

  [[nodiscard]] PayloadEntryInfo info() const override { return info_; }

  Result<std::size_t> copyChunkTo(int outFd, std::size_t max) override {
    if (next_ == end_) return std::size_t{0};
    if (max == 0) return Error::fromErrno(EINVAL, "copy");
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, end_ - next_));
    std::size_t done = 0;
    while (done < want) {
      auto n = transfer(outFd, want - done);
      if (!n) return n.error();
      if (*n == 0) return Error("unexpected EOF");  // the image ends before the entry's data
      done += *n;
    }
    return done;
  }

 private:
  // The kernel copies file to file where it can (copy_file_range), else file
  // to descriptor (sendfile); a bounded buffer is the last resort, and the
  // only one whose end of file is believed. The source offset is always
  // passed explicitly: the image's descriptor is shared and its own offset
  // is never used.
  enum class Method { CopyFileRange, SendFile, ReadWrite };

  Result<std::size_t> transfer(int outFd, std::size_t count) {
    const int inFd = archive_->image->get();
    for (;;) {
      ssize_t n = 0;
      if (method_ == Method::CopyFileRange) {
        loff_t offset = static_cast<loff_t>(next_);
        n = ::copy_file_range(inFd, &offset, outFd, nullptr, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && transferUnsupported(errno)) {
          method_ = Method::SendFile;
          continue;
        }
        if (n < 0) return Error::fromErrno(errno, "copy_file_range");
        if (n == 0) {  // some file systems report no data instead of an error
          method_ = Method::SendFile;
          continue;
        }
      } else if (method_ == Method::SendFile) {
        off_t offset = static_cast<off_t>(next_);
        n = ::sendfile(outFd, inFd, &offset, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && transferUnsupported(errno)) {
          method_ = Method::ReadWrite;
          continue;
        }
        if (n < 0) return Error::fromErrno(errno, "sendfile");
        if (n == 0) {
          method_ = Method::ReadWrite;
          continue;
        }
      } else {
        std::vector<std::uint8_t> buffer(std::min(count, kFallbackBuffer));
        n = ::pread(inFd, buffer.data(), buffer.size(), static_cast<off_t>(next_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno(errno, "read");
        if (auto err = writeAll(outFd, buffer.data(), static_cast<std::size_t>(n))) return err;
      }
      next_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

  std::shared_ptr<const Archive> archive_;
  PayloadEntryInfo info_;
  std::uint64_t next_;
  std::uint64_t end_;
  Method method_ = Method::CopyFileRange;
};

// Zstandard contexts with their buffers, kept after use and handed to the
// next decompression: a thread that decompresses entry after entry (a
// worker of the folder copy, a copy ahead, a thread of a split entry) reuses
// one context and its memory instead of making them per file. At most one is
// in use per thread at a time, so there are never more than threads that
// decompressed at once.
struct Decoder {
  ZSTD_DCtx* dctx = nullptr;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { ZSTD_freeDCtx(dctx); }
};

class DecoderPool {
 public:
  Result<std::unique_ptr<Decoder>> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto decoder = std::move(free_.back());
        free_.pop_back();
        return decoder;
      }
    }
    auto decoder = std::make_unique<Decoder>();
    decoder->dctx = ZSTD_createDCtx();
    if (decoder->dctx == nullptr) return Error::fromErrno(ENOMEM, "decompress");
    // Windows larger than this were never written by the build; refusing
    // them keeps a hostile frame from asking for a huge buffer.
    ZSTD_DCtx_setParameter(decoder->dctx, ZSTD_d_windowLogMax, 27);
    return decoder;
  }

  void give(std::unique_ptr<Decoder> decoder) {
    if (!decoder) return;
    ZSTD_DCtx_reset(decoder->dctx, ZSTD_reset_session_only);
    // A kept context points into no archive's dictionary.
    ZSTD_DCtx_refDDict(decoder->dctx, nullptr);
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(decoder));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Decoder>> free_;
};

// Every frame is streamed, so a context holds the frame's window (at most
// 8 MiB at the build's level) and a piece of input and output, whatever the
// frame's size. Never destroyed: a thread that ends after main still
// returns its context.
DecoderPool& decoders() {
  static auto* pool = new DecoderPool;
  return *pool;
}

// Hands a decoder back to its pool on every way out.
struct DecoderLease {
  DecoderPool* pool = nullptr;
  std::unique_ptr<Decoder> decoder;
  DecoderLease() = default;
  DecoderLease(DecoderPool& p, std::unique_ptr<Decoder> d) : pool(&p), decoder(std::move(d)) {}
  DecoderLease(const DecoderLease&) = delete;
  DecoderLease& operator=(const DecoderLease&) = delete;
  ~DecoderLease() { release(); }
  void release() {
    if (pool != nullptr) pool->give(std::move(decoder));
    decoder.reset();
  }
};

// The zstd seekable format (contrib/seekable_format in the zstd sources): a
// skippable frame after the entry's frames, holding one entry per frame
// (compressed size, content size, both 32-bit little-endian) and a footer of
// the frame count, a descriptor and a magic number.
constexpr std::uint32_t kSkippableMagicSeekTable = 0x184D2A5E;
constexpr std::uint32_t kSeekableMagic = 0x8F92EAB1;
constexpr std::size_t kSkippableHeaderSize = 8;
constexpr std::size_t kSeekTableFooterSize = 9;
constexpr std::size_t kSeekTableEntrySize = 8;

// A frame of a compressed entry: where its bytes lie in the image and which
// content it holds.
struct Frame {
  std::uint64_t in = 0;       // offset in the image
  std::uint64_t inSize = 0;   // compressed bytes
  std::uint64_t out = 0;      // offset in the content
  std::uint64_t outSize = 0;  // content bytes
};

// A Zstandard-compressed entry (method 93): one frame that declares the
// content size and carries a checksum, or, for a large file, several such
// independent frames followed by a seek table in a skippable frame (the zstd
// seekable format), which `zstd -d` decompresses whole as well. The frames of
// a split entry are its parts: each can be decompressed on its own thread
// and written at its offset. Streamed (copyChunkTo), compressed bytes are
// read in bounded pieces and the content written through a buffer of at
// most one chunk. Anything that does not add up (a frame that declares
// another size than the entry or its seek table, ends early, runs past its
// bytes or fails its checksum; a seek table whose sizes do not add up to the
// entry's) is an error naming the entry, never short or wrong content
// reported as success.
class ZstdArchiveFile final : public PayloadFile {
 public:
  ZstdArchiveFile(std::shared_ptr<const Archive> archive, PayloadEntryInfo info, std::string path,
                  std::uint64_t dataOffset, std::uint64_t compressedSize)
      : archive_(std::move(archive)),
        info_(std::move(info)),
        path_(std::move(path)),
        dataOffset_(dataOffset),
        compressedSize_(compressedSize) {}

  [[nodiscard]] PayloadEntryInfo info() const override { return info_; }

  Result<std::size_t> copyChunkTo(int outFd, std::size_t max) override {
    if (failed_) return *failed_;
    auto n = decompressChunk(outFd, max);
    if (!n) {
      failed_ = std::make_unique<Error>(n.error());
      lease_.release();
    }
    return n;
  }

  Result<std::vector<PayloadPart>> parts() override {
    if (auto err = layout()) return err;
    std::vector<PayloadPart> parts;
    if (frames_.size() < 2) return parts;
    parts.reserve(frames_.size());
    for (const Frame& frame : frames_) parts.push_back(PayloadPart{frame.out, frame.outSize});
    return parts;
  }

  // Streams frame `index` through a pooled context and writes its content
  // at the frame's offset: at most one input piece and one output piece in
  // memory besides the context's window, however large the frame.
  [[nodiscard]] Error copyPartTo(std::size_t index, int outFd) const override {
    if (!laidOut_ || index >= frames_.size()) return Error::fromErrno(EINVAL, "copy");
    auto taken = decoders().take();
    if (!taken) return taken.error();
    DecoderLease lease(decoders(), std::move(*taken));
    Decoder& d = *lease.decoder;
    d.in.resize(kInputPiece);
    d.out.resize(kOutputPiece);
    FrameStream stream;
    if (auto err = startFrame(d, index, stream)) return err;
    const std::uint64_t at = frames_[index].out;
    for (;;) {
      ZSTD_outBuffer out{d.out.data(), d.out.size(), 0};
      const std::uint64_t before = stream.produced;
      auto ended = decodeFrame(d, stream, out);
      if (!ended) return ended.error();
      if (auto err = writeAllAt(outFd, d.out.data(), out.pos, at + before)) return err;
      if (*ended) return {};
    }
  }

 private:
  static constexpr std::size_t kInputPiece = 64 * 1024;
  static constexpr std::size_t kOutputPiece = 1024 * 1024;
  static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);

  // "decompress <entry>: <what>", with the frame's number when the entry
  // is split.
  [[nodiscard]] Error corrupt(std::size_t frame, std::string_view what) const {
    if (frame == kNoFrame || frames_.size() < 2) return Error(fmt::format("decompress {}: {}", path_, what));
    return Error(fmt::format("decompress {}: frame {} of {}: {}", path_, frame + 1, frames_.size(), what));
  }
  [[nodiscard]] Error corrupt(std::string_view what) const { return corrupt(kNoFrame, what); }

  // The frame header must declare the frame's content size and a checksum.
  // `head` holds the frame's first bytes (at most 18 make the header).
  [[nodiscard]] Error checkFrameHeader(const std::uint8_t* head, std::size_t size, std::size_t index) const {
    size = std::min<std::size_t>(size, 18);
    if (size < 5 || le32(head) != ZSTD_MAGICNUMBER) return corrupt(index, "not a Zstandard frame");
    const unsigned long long declared = ZSTD_getFrameContentSize(head, size);
    if (declared == ZSTD_CONTENTSIZE_ERROR) return corrupt(index, "not a Zstandard frame");
    const std::uint64_t expected = frames_[index].outSize;
    if (declared != expected) {
      return corrupt(index, fmt::format("frame declares {} bytes, {} {}",
                                        declared == ZSTD_CONTENTSIZE_UNKNOWN ? std::string("an unknown number of")
                                                                             : std::to_string(declared),
                                        frames_.size() < 2 ? "the entry" : "the seek table", expected));
    }
    const bool hasChecksum = (head[4] & 0x04) != 0;  // Content_Checksum_flag of the descriptor
    if (!hasChecksum) return corrupt(index, "frame has no checksum");
    const unsigned needs = ZSTD_getDictID_fromFrame(head, size);
    if (needs != 0 && needs != archive_->dictionaryId) {
      if (archive_->dictionaryId == 0) {
        return corrupt(index, fmt::format("frame needs dictionary {}, the archive has none", needs));
      }
      return corrupt(index,
                     fmt::format("frame needs dictionary {}, the archive's is {}", needs, archive_->dictionaryId));
    }
    return {};
  }

  // Finds the entry's frames, once: a first frame that declares the whole
  // content is the only one; otherwise the entry must end in a seek table
  // that accounts for all its bytes.
  Error layout() {
    if (laidOut_) return {};
    if (layoutError_) return *layoutError_;
    Error err = findFrames();
    if (err) {
      frames_.clear();
      layoutError_ = std::make_unique<Error>(err);
      return err;
    }
    laidOut_ = true;
    return {};
  }

  Error findFrames() {
    std::array<std::uint8_t, 18> head{};
    const auto headSize = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), compressedSize_));
    if (auto err = readAt(archive_->image->get(), head.data(), headSize, dataOffset_)) return err;
    if (headSize < 5 || le32(head.data()) != ZSTD_MAGICNUMBER) return corrupt("not a Zstandard frame");
    const unsigned long long declared = ZSTD_getFrameContentSize(head.data(), headSize);
    if (declared == ZSTD_CONTENTSIZE_ERROR) return corrupt("not a Zstandard frame");
    frames_.assign(1, Frame{dataOffset_, compressedSize_, 0, info_.size});
    if (declared == info_.size || !endsInSeekTable()) return checkFrameHeader(head.data(), headSize, 0);
    frames_.clear();
    return readSeekTable();
  }

  bool endsInSeekTable() const {
    if (compressedSize_ < kSkippableHeaderSize + kSeekTableFooterSize) return false;
    std::array<std::uint8_t, 4> magic{};
    if (readAt(archive_->image->get(), magic.data(), magic.size(), dataOffset_ + compressedSize_ - magic.size())) {
      return false;
    }
    return le32(magic.data()) == kSeekableMagic;
  }

  Error readSeekTable() {
    auto bad = [this](std::string_view what) { return corrupt(fmt::format("seek table: {}", what)); };
    const int fd = archive_->image->get();
    const std::uint64_t end = dataOffset_ + compressedSize_;
    std::array<std::uint8_t, kSeekTableFooterSize> footer{};
    if (auto err = readAt(fd, footer.data(), footer.size(), end - footer.size())) return err;
    const std::uint64_t count = le32(footer.data());
    if (footer[4] != 0) return bad(fmt::format("unsupported descriptor 0x{:02x}", footer[4]));
    if (count == 0) return bad("no frames");
    const std::uint64_t tableSize = count * kSeekTableEntrySize + kSeekTableFooterSize;
    if (tableSize + kSkippableHeaderSize > compressedSize_) {
      return bad(fmt::format("{} frames do not fit the entry's {} bytes", count, compressedSize_));
    }
    const std::uint64_t tableStart = end - tableSize - kSkippableHeaderSize;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(tableSize + kSkippableHeaderSize));
    if (auto err = readAt(fd, table.data(), table.size(), tableStart)) return err;
    if (le32(table.data()) != kSkippableMagicSeekTable || le32(table.data() + 4) != tableSize) {
      return bad("its skippable frame header is missing or does not match");
    }
    std::uint64_t in = dataOffset_;
    std::uint64_t out = 0;
    frames_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* e = table.data() + kSkippableHeaderSize + i * kSeekTableEntrySize;
      const Frame frame{in, le32(e), out, le32(e + 4)};
      if (frame.inSize == 0 || frame.outSize == 0) return bad(fmt::format("frame {} is empty", i + 1));
      in += frame.inSize;
      out += frame.outSize;
      if (in > tableStart) return bad("frames run past the table");
      frames_.push_back(frame);
    }
    if (in != tableStart) {
      return bad(fmt::format("frames take {} compressed bytes, the entry {}", in - dataOffset_,
                             tableStart - dataOffset_));
    }
    if (out != info_.size) return bad(fmt::format("frames hold {} bytes, the entry {}", out, info_.size));
    return {};
  }

  // Where the decompression of one frame stands.
  struct FrameStream {
    std::size_t index = 0;
    std::uint64_t nextIn = 0;    // image offset of the next compressed piece
    std::uint64_t endIn = 0;     // end of the frame's bytes in the image
    std::uint64_t produced = 0;  // content bytes so far
    ZSTD_inBuffer input{nullptr, 0, 0};
  };

  // Starts frame `index` in `stream`: header checked, context reset.
  [[nodiscard]] Error startFrame(Decoder& d, std::size_t index, FrameStream& stream) const {
    const Frame& frame = frames_[index];
    std::array<std::uint8_t, 18> head{};
    const auto headSize = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), frame.inSize));
    if (auto err = readAt(archive_->image->get(), head.data(), headSize, frame.in)) return err;
    if (auto err = checkFrameHeader(head.data(), headSize, index)) return err;
    ZSTD_DCtx_reset(d.dctx, ZSTD_reset_session_only);
    // The archive's dictionary for a frame that names it; none otherwise.
    const bool needsDictionary = ZSTD_getDictID_fromFrame(head.data(), headSize) != 0;
    const std::size_t ref = ZSTD_DCtx_refDDict(d.dctx, needsDictionary ? archive_->dictionary.get() : nullptr);
    if (ZSTD_isError(ref)) return corrupt(index, ZSTD_getErrorName(ref));
    stream = FrameStream{.index = index, .nextIn = frame.in, .endIn = frame.in + frame.inSize};
    return {};
  }

  // Decompresses the frame of `stream` into `out` until `out` is full or
  // the frame ends; true when it ended exactly at the end of its bytes with
  // its declared size.
  Result<bool> decodeFrame(Decoder& d, FrameStream& stream, ZSTD_outBuffer& out) const {
    const std::uint64_t declared = frames_[stream.index].outSize;
    while (out.pos < out.size) {
      if (stream.input.pos == stream.input.size && stream.nextIn < stream.endIn) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(d.in.size(), stream.endIn - stream.nextIn));
        if (auto err = readAt(archive_->image->get(), d.in.data(), piece, stream.nextIn)) return err;
        stream.nextIn += piece;
        stream.input = ZSTD_inBuffer{d.in.data(), piece, 0};
      }
      const bool noInput = stream.input.pos == stream.input.size;
      const std::size_t before = out.pos;
      const std::size_t r = ZSTD_decompressStream(d.dctx, &out, &stream.input);
      if (ZSTD_isError(r)) return corrupt(stream.index, ZSTD_getErrorName(r));
      stream.produced += out.pos - before;
      if (stream.produced > declared) return corrupt(stream.index, "frame holds more than its declared size");
      if (r == 0) {
        if (stream.input.pos != stream.input.size || stream.nextIn != stream.endIn) {
          return corrupt(stream.index, "data follows the end of the frame");
        }
        if (stream.produced != declared) {
          return corrupt(stream.index, fmt::format("frame holds {} bytes, {} declared", stream.produced, declared));
        }
        return true;
      }
      if (noInput && out.pos == before) return corrupt(stream.index, "compressed data ends before the frame does");
    }
    return false;
  }

  Result<std::size_t> decompressChunk(int outFd, std::size_t max) {
    if (done_) return std::size_t{0};
    if (max == 0) return Error::fromErrno(EINVAL, "copy");
    if (auto err = layout()) return err;
    if (!lease_.decoder) {
      auto taken = decoders().take();
      if (!taken) return taken.error();
      lease_.pool = &decoders();
      lease_.decoder = std::move(*taken);
      lease_.decoder->in.resize(kInputPiece);
    }
    Decoder& d = *lease_.decoder;
    d.out.resize(std::min(max, std::size_t{128} * 1024));
    ZSTD_outBuffer out{d.out.data(), d.out.size(), 0};
    while (out.pos < out.size && frame_ < frames_.size()) {
      if (!frameStarted_) {
        if (auto err = startFrame(d, frame_, stream_)) return err;
        frameStarted_ = true;
      }
      auto ended = decodeFrame(d, stream_, out);
      if (!ended) return ended.error();
      if (*ended) {
        ++frame_;
        frameStarted_ = false;
      }
    }
    if (out.pos > 0) {
      if (auto err = writeAll(outFd, d.out.data(), out.pos)) return err;
    } else {
      done_ = true;
      lease_.release();
    }
    return out.pos;
  }

  std::shared_ptr<const Archive> archive_;
  PayloadEntryInfo info_;
  std::string path_;
  std::uint64_t dataOffset_;
  std::uint64_t compressedSize_;
  std::vector<Frame> frames_;
  bool laidOut_ = false;
  std::unique_ptr<Error> layoutError_;

  // Streaming state.
  DecoderLease lease_;
  std::size_t frame_ = 0;
  bool frameStarted_ = false;
  FrameStream stream_;
  bool done_ = false;
  std::unique_ptr<Error> failed_;
};

class ArchiveTree final : public PayloadTree {
 public:
  ArchiveTree(std::shared_ptr<const Archive> archive, std::uint32_t root) : archive_(std::move(archive)), root_(root) {}

  [[nodiscard]] Result<std::unique_ptr<PayloadFile>> open(std::string_view path) const override {
    auto id = find("open", path);
    if (!id) return id.error();
    const Node& node = archive_->nodes[*id];
    if (node.isDir) return Error::fromErrno(EISDIR, "open", path);
    if (node.method == kMethodZstd) {
      return std::unique_ptr<PayloadFile>(
          std::make_unique<ZstdArchiveFile>(archive_, info(*id), node.path, node.dataOffset, node.compressedSize));
    }
    return std::unique_ptr<PayloadFile>(std::make_unique<ArchiveFile>(archive_, info(*id), node.dataOffset));
  }

  [[nodiscard]] Result<std::vector<PayloadEntryInfo>> list(std::string_view path) const override {
    auto id = find("readdir", path);
    if (!id) return id.error();
    const Node& node = archive_->nodes[*id];
    if (!node.isDir) return Error::fromErrno(ENOTDIR, "readdir", path);
    std::vector<PayloadEntryInfo> entries;
    entries.reserve(node.children.size());
    for (auto child : node.children) entries.push_back(info(child));
    return entries;
  }

  [[nodiscard]] Result<PayloadEntryInfo> stat(std::string_view path) const override {
    auto id = find("stat", path);
    if (!id) return id.error();
    return info(*id);
  }

  [[nodiscard]] Result<std::unique_ptr<PayloadTree>> sub(std::string_view path) const override {
    auto id = find("open", path);
    if (!id) return id.error();
    if (!archive_->nodes[*id].isDir) return Error::fromErrno(ENOTDIR, "open", path);
    return std::unique_ptr<PayloadTree>(std::make_unique<ArchiveTree>(archive_, *id));
  }

 private:
  [[nodiscard]] PayloadEntryInfo info(std::uint32_t id) const {
    const Node& node = archive_->nodes[id];
    return PayloadEntryInfo{
        .name = id == root_ ? "." : std::string(node.name()), .size = node.size, .isDir = node.isDir, .mode = node.mode};
  }

  // The node at `path` below this tree's root: slash-separated elements,
  // none empty, "." or ".."; "" and "." name the root.
  [[nodiscard]] Result<std::uint32_t> find(std::string_view op, std::string_view path) const {
    std::uint32_t id = root_;
    if (path.empty() || path == ".") return id;
    const auto& nodes = archive_->nodes;
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view element =
          path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (element.empty() || element == "." || element == "..") return Error::fromErrno(EINVAL, op, path);
      if (!nodes[id].isDir) return Error::fromErrno(ENOTDIR, op, path);
      const auto& children = nodes[id].children;
      auto it =
          std::lower_bound(children.begin(), children.end(), element,
                           [&nodes](std::uint32_t child, std::string_view name) { return nodes[child].name() < name; });
      if (it == children.end() || nodes[*it].name() != element) return Error::fromErrno(ENOENT, op, path);
      id = *it;
      if (slash == std::string_view::npos) return id;
      start = slash + 1;
    }
  }

  std::shared_ptr<const Archive> archive_;
  std::uint32_t root_;
};

}  // namespace

Result<std::unique_ptr<PayloadTree>> openPayloadArchive(std::shared_ptr<const UniqueFd> image) {
  struct stat st {};
  if (::fstat(image->get(), &st) != 0) return Error::fromErrno(errno, "stat");
  auto dir = readEndRecords(image->get(), static_cast<std::uint64_t>(st.st_size));
  if (!dir) return dir.error();
  auto entries = readCentralDirectory(image->get(), *dir);
  if (!entries) return entries.error();
  if (auto err = readLocalHeaders(image->get(), *entries, dir->offset)) return err;
  if (auto err = checkOverlaps(*entries)) return err;
  TreeBuilder builder;
  for (const auto& entry : *entries) {
    if (auto err = builder.add(entry)) return err;
  }
  auto archive = std::make_shared<Archive>();
  archive->image = std::move(image);
  archive->nodes = std::move(builder).finish();
  if (auto err = loadDictionary(*archive)) return err;
  return std::unique_ptr<PayloadTree>(std::make_unique<ArchiveTree>(std::move(archive), 0));
}

}  // namespace qv6
