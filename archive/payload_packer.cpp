#include "archive/payload_packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <fmt/format.h>

#include "base/unique_fd.h"

namespace qv6::pack {
namespace {

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

struct Bytes {
  std::string data;
  void u16(std::uint32_t v) {
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
};

struct Written {
  std::string name;
  std::uint16_t method = kMethodStored;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t offset = 0;
  std::uint32_t mode = 0;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  bool isDir = false;
};

Result<std::string> readWhole(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDONLY);
  if (!fd) return fd.error();
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void dosTimeOf(std::time_t t, Written& w) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  if (tm.tm_year < 80) tm = std::tm{.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 1, .tm_mon = 0, .tm_year = 80};
  w.dosTime = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  w.dosDate = static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

Result<std::string> compress(const std::string& content, int level, const std::string& path) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return Error("compress " + path + ": out of memory");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  // Level 19 uses windows of at most 2^23 bytes; the reader accepts 2^27.
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return Error(fmt::format("compress {}: {}", path, ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::uint16_t versionNeeded(const Written& w, bool zip64) {
  if (w.method == kMethodZstd) return 63;
  return zip64 ? 45 : 20;
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const std::uint8_t*>(data);
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

Error packPayload(const std::string& program, const std::string& payloadDir, const std::vector<std::string>& names,
                  const std::string& output, const PackOptions& options) {
  auto head = readWhole(program);
  if (!head) return head.error();
  auto out = openFile(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!out) return out.error();
  if (auto err = writeAll(out->get(), head->data(), head->size())) return Error::fromErrno(err.sysErrno(), "write", output);
  std::uint64_t offset = head->size();
  std::vector<Written> entries;

  for (std::size_t i = 0; i < names.size() + options.generated.size(); ++i) {
    const auto* made = i < names.size() ? nullptr : &options.generated[i - names.size()];
    std::string name = made != nullptr ? made->first : names[i];
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::string path = payloadDir + "/" + name;
    struct stat st {};
    if (made != nullptr) {
      st.st_mode = S_IFREG | 0644;
    } else if (::stat(path.c_str(), &st) != 0) {
      return Error::fromErrno(errno, "stat", path);
    }
    Written w;
    w.isDir = S_ISDIR(st.st_mode);
    if (!w.isDir && !S_ISREG(st.st_mode)) return Error("pack " + path + ": neither a file nor a folder");
    w.name = w.isDir ? name + "/" : name;
    w.mode = st.st_mode & 07777;
    dosTimeOf(st.st_mtime, w);
    w.offset = offset;
    std::string data;
    if (!w.isDir) {
      auto content = made != nullptr ? Result<std::string>(made->second) : readWhole(path);
      if (!content) return content.error();
      w.size = content->size();
      w.crc = crc32(0, content->data(), content->size());
      data = std::move(*content);
      if (!options.storeAll && !data.empty()) {
        auto packed = compress(data, options.level, path);
        if (!packed) return packed.error();
        // Kept only when it saves at least 5 %.
        if (packed->size() * 20 <= w.size * 19) {
          data = std::move(*packed);
          w.method = kMethodZstd;
          if (options.beforeWrite) options.beforeWrite(w.name, data, w.size);
        }
      }
      w.compressedSize = data.size();
    }
    const bool zip64 = w.size >= kMax32 || w.compressedSize >= kMax32;
    Bytes local;
    local.u32(0x04034b50);
    local.u16(versionNeeded(w, zip64));
    local.u16(0x0800);  // names are UTF-8
    local.u16(w.method);
    local.u16(w.dosTime);
    local.u16(w.dosDate);
    local.u32(w.crc);
    local.u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.compressedSize));
    local.u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.size));
    local.u16(static_cast<std::uint32_t>(w.name.size()));
    local.u16(zip64 ? 20 : 0);
    local.data += w.name;
    if (zip64) {
      local.u16(0x0001);
      local.u16(16);
      local.u64(w.size);
      local.u64(w.compressedSize);
    }
    if (auto err = writeAll(out->get(), local.data.data(), local.data.size())) return Error::fromErrno(err.sysErrno(), "write", output);
    if (auto err = writeAll(out->get(), data.data(), data.size())) return Error::fromErrno(err.sysErrno(), "write", output);
    offset += local.data.size() + data.size();
    entries.push_back(std::move(w));
  }

  Bytes central;
  for (const Written& w : entries) {
    Bytes extra;
    if (w.size >= kMax32) extra.u64(w.size);
    if (w.compressedSize >= kMax32) extra.u64(w.compressedSize);
    if (w.offset >= kMax32) extra.u64(w.offset);
    const bool zip64 = !extra.data.empty();
    central.u32(0x02014b50);
    central.u16(3 << 8 | 63);  // made by: Unix, APPNOTE 6.3
    central.u16(versionNeeded(w, zip64));
    central.u16(0x0800);
    central.u16(w.method);
    central.u16(w.dosTime);
    central.u16(w.dosDate);
    central.u32(w.crc);
    central.u32(static_cast<std::uint32_t>(std::min(w.compressedSize, kMax32)));
    central.u32(static_cast<std::uint32_t>(std::min(w.size, kMax32)));
    central.u16(static_cast<std::uint32_t>(w.name.size()));
    central.u16(zip64 ? static_cast<std::uint32_t>(extra.data.size() + 4) : 0);
    central.u16(0);  // comment
    central.u16(0);  // disk
    central.u16(0);  // internal attributes
    central.u32(((w.isDir ? 0040000U : 0100000U) | w.mode) << 16 | (w.isDir ? 0x10U : 0U));
    central.u32(static_cast<std::uint32_t>(std::min(w.offset, kMax32)));
    central.data += w.name;
    if (zip64) {
      central.u16(0x0001);
      central.u16(static_cast<std::uint32_t>(extra.data.size()));
      central.data += extra.data;
    }
  }
  const std::uint64_t dirOffset = offset;
  const std::uint64_t dirSize = central.data.size();
  const std::uint64_t count = entries.size();
  Bytes end;
  if (count >= 0xFFFF || dirOffset >= kMax32 || dirSize >= kMax32) {
    const std::uint64_t end64Offset = dirOffset + dirSize;
    end.u32(0x06064b50);
    end.u64(44);
    end.u16(3 << 8 | 63);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(dirSize);
    end.u64(dirOffset);
    end.u32(0x07064b50);
    end.u32(0);
    end.u64(end64Offset);
    end.u32(1);
  }
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  end.u16(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  end.u16(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  end.u32(static_cast<std::uint32_t>(std::min(dirSize, kMax32)));
  end.u32(static_cast<std::uint32_t>(std::min(dirOffset, kMax32)));
  end.u16(0);
  if (auto err = writeAll(out->get(), central.data.data(), central.data.size())) return Error::fromErrno(err.sysErrno(), "write", output);
  if (auto err = writeAll(out->get(), end.data.data(), end.data.size())) return Error::fromErrno(err.sysErrno(), "write", output);
  if (::fsync(out->get()) != 0) return Error::fromErrno(errno, "fsync", output);
  return {};
}

}  // namespace qv6::pack
