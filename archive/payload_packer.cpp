#include "archive/payload_packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zdict.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/payload_archive.h"
#include "base/cpu_quota.h"
#include "base/unique_fd.h"

namespace qv6::pack {
namespace {

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

// CRC-32 (ISO 3309, as ZIP stores it) of `bytes`, continuing from `crc`.
std::uint32_t crc32Of(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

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

// A stored entry for a file the build made (the dictionary, the payload
// manifest): mode 0644, the packing's time or else the earliest ZIP time.
Written madeFile(std::string name, const std::string& content, const PackOptions& options, std::uint64_t offset) {
  Written w;
  w.name = std::move(name);
  w.mode = 0644;
  dosTimeOf(options.time.value_or(0), w);
  w.offset = offset;
  w.size = w.compressedSize = content.size();
  w.crc = crc32Of(0, content);
  return w;
}

// `path` without the slashes that may end a folder's name ("/" stays).
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// One Zstandard frame of `size` bytes of the file at `offset`, with its
// content size and a checksum, and made with the dictionary where it has one.
struct Job {
  std::size_t entry = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool withDictionary = false;
  std::string frame;
  Error error;
  bool done = false;
};

// A file or folder as it is listed, with the frames its content is
// compressed in (none for a folder, an empty file or a stored build).
struct Planned {
  Written w;
  std::string path;
  std::vector<std::size_t> jobs;
};

Error readAt(int fd, std::string& out, std::uint64_t offset, std::uint64_t size, const std::string& path) {
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) return Error(fmt::format("read {}: the file shrank while it was packed", path));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A compression context for frames that declare their content size and
// carry a checksum; null when out of memory.
ZSTD_CCtx* newCompressionContext(int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx != nullptr) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    // Level 19 uses windows of at most 2^23 bytes; the reader accepts 2^27.
  }
  return cctx;
}

// `content` as one frame compressed with `cctx` into `frame`; `name`
// names it in an error.
Error compressFrame(ZSTD_CCtx* cctx, const std::string& content, const std::string& name, std::string& frame) {
  frame.resize(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return Error(fmt::format("compress {}: {}", name, ZSTD_getErrorName(n)));
  frame.resize(n);
  return {};
}

// An entry is kept compressed only when that saves at least 5 %.
bool savesEnough(std::uint64_t packed, std::uint64_t size) { return packed * 20 <= size * 19; }

// Compresses the jobs on `threads` threads, each with one context that it
// reuses, taking them in list order. The frames do not depend on the thread
// or the order: every one is compressed from a fresh session with the same
// parameters.
class Compressor {
 public:
  // `dictionary` (may be null) serves the jobs made with the dictionary.
  Compressor(std::vector<Job>& jobs, const std::vector<Planned>& entries, int level, const ZSTD_CDict* dictionary,
             unsigned threads)
      : jobs_(jobs), entries_(entries), level_(level), dictionary_(dictionary) {
    for (unsigned i = 0; i < std::max(1U, threads); ++i) threads_.emplace_back([this] { work(); });
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (std::thread& t : threads_) t.join();
  }

  // Waits until job `index` is done.
  Job& wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return jobs_[index].done; });
    return jobs_[index];
  }

 private:
  void work() {
    ZSTD_CCtx* cctx = newCompressionContext(level_);
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= jobs_.size()) break;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      Job& job = jobs_[index];
      Error error = cctx == nullptr ? Error("compress: out of memory") : compress(cctx, job);
      std::lock_guard lock(mutex_);
      job.error = std::move(error);
      job.done = true;
      done_.notify_all();
    }
    ZSTD_freeCCtx(cctx);
  }

  Error compress(ZSTD_CCtx* cctx, Job& job) const {
    const std::string& path = entries_[job.entry].path;
    auto fd = openFile(path.c_str(), O_RDONLY);
    if (!fd) return fd.error();
    std::string content;
    if (auto err = readAt(fd->get(), content, job.offset, job.size, path)) return err;
    // A null dictionary returns the context to compressing without one.
    const std::size_t ref = ZSTD_CCtx_refCDict(cctx, job.withDictionary ? dictionary_ : nullptr);
    if (ZSTD_isError(ref)) return Error(fmt::format("compress {}: {}", path, ZSTD_getErrorName(ref)));
    if (auto err = compressFrame(cctx, content, path, job.frame)) return err;
    job.frame.shrink_to_fit();
    return {};
  }

  std::vector<Job>& jobs_;
  const std::vector<Planned>& entries_;
  const int level_;
  const ZSTD_CDict* dictionary_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The seek table of the zstd seekable format: a skippable frame holding the
// compressed and content size of every frame, then the frame count, a
// descriptor (no checksums) and the format's magic number.
void appendSeekTable(std::string& data, const std::vector<const Job*>& frames) {
  Bytes table;
  table.u32(0x184D2A5E);
  table.u32(static_cast<std::uint32_t>(frames.size() * 8 + 9));
  for (const Job* job : frames) {
    table.u32(static_cast<std::uint32_t>(job->frame.size()));
    table.u32(static_cast<std::uint32_t>(job->size));
  }
  table.u32(static_cast<std::uint32_t>(frames.size()));
  table.data.push_back('\0');
  table.u32(0x8F92EAB1);
  data += table.data;
}

// Whether a file's frame is made with the dictionary: a small file, one
// frame.
bool usesDictionary(const Written& w, const PackOptions& options) {
  return !w.isDir && w.size > 0 && w.size <= options.dictionaryFileLimit && w.size <= options.splitThreshold;
}

// A dictionary trained on the contents of the files that use one, or empty
// when they hold too little to train one worth its size. The training is
// deterministic: the same files in the same order give the same dictionary.
Result<std::string> trainDictionary(const std::vector<Planned>& planned, const PackOptions& options) {
  if (options.storeAll || options.dictionarySize == 0) return std::string();
  std::uint64_t total = 0;
  for (const Planned& p : planned) {
    if (usesDictionary(p.w, options)) total += p.w.size;
  }
  if (total < options.dictionarySize * kDictionarySamples) return std::string();
  std::string samples;
  samples.reserve(static_cast<std::size_t>(total));
  std::vector<std::size_t> sizes;
  std::string content;
  for (const Planned& p : planned) {
    if (!usesDictionary(p.w, options)) continue;
    auto fd = openFile(p.path.c_str(), O_RDONLY);
    if (!fd) return fd.error();
    if (auto err = readAt(fd->get(), content, 0, p.w.size, p.path)) return err;
    samples += content;
    sizes.push_back(content.size());
  }
  std::string dictionary(static_cast<std::size_t>(options.dictionarySize), '\0');
  const std::size_t n = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples.data(), sizes.data(),
                                              static_cast<unsigned>(sizes.size()));
  // Files the trainer finds nothing to learn from go without a dictionary.
  if (ZDICT_isError(n)) return std::string();
  dictionary.resize(n);
  return dictionary;
}

struct CDictFree {
  void operator()(ZSTD_CDict* cdict) const { ZSTD_freeCDict(cdict); }
};

// CRC-32 of a whole file, read in pieces.
Result<std::uint32_t> fileCrc(const std::string& path, std::uint64_t size) {
  auto fd = openFile(path.c_str(), O_RDONLY);
  if (!fd) return fd.error();
  std::uint32_t crc = 0;
  std::string piece;
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(size - at, 1 << 20);
    if (auto err = readAt(fd->get(), piece, at, n, path)) return err;
    crc = crc32Of(crc, piece);
    at += n;
  }
  return crc;
}

std::uint16_t versionNeeded(const Written& w, bool zip64) {
  if (w.method == kMethodZstd) return 63;
  return zip64 ? 45 : 20;
}

// Writes an entry's local header and data at the end of `out`.
Error writeEntry(int out, const std::string& output, const Written& w, const std::string& data,
                 std::uint64_t& offset) {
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
  if (auto err = writeAll(out, local.data.data(), local.data.size())) return Error::fromErrno(err.sysErrno(), "write", output);
  if (auto err = writeAll(out, data.data(), data.size())) return Error::fromErrno(err.sysErrno(), "write", output);
  offset += local.data.size() + data.size();
  return {};
}

}  // namespace

Error packPayload(const std::string& program, const std::string& payloadDir, const std::vector<std::string>& names,
                  const std::string& output, const PackOptions& options) {
  auto head = readWhole(program);
  if (!head) return head.error();

  // Every entry and the frames of its content, planned before anything is
  // compressed.
  std::vector<Planned> planned;
  std::vector<Job> jobs;
  const std::uint64_t frameContent = std::max<std::uint64_t>(options.frameContent, 1);
  // A folder that holds a listed path follows from that path: readers make
  // it, as for archives of `zip -D`. Only an empty folder needs an entry of
  // its own, which saves two headers and two copies of the name per folder.
  std::unordered_set<std::string> parents;
  for (const std::string& listed : names) {
    const std::string_view path = withoutTrailingSlashes(listed);
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!parents.emplace(path.substr(0, slash)).second) break;  // and so are its own parents
    }
  }
  for (const std::string& listed : names) {
    const std::string name(withoutTrailingSlashes(listed));
    Planned p;
    p.path = payloadDir + "/" + name;
    struct stat st {};
    if (::stat(p.path.c_str(), &st) != 0) return Error::fromErrno(errno, "stat", p.path);
    Written& w = p.w;
    w.isDir = S_ISDIR(st.st_mode);
    if (!w.isDir && !S_ISREG(st.st_mode)) return Error("pack " + p.path + ": neither a file nor a folder");
    if (w.isDir && parents.contains(name)) continue;
    w.name = w.isDir ? name + "/" : name;
    w.mode = st.st_mode & 07777;
    dosTimeOf(options.time.value_or(st.st_mtime), w);
    if (!w.isDir) w.size = static_cast<std::uint64_t>(st.st_size);
    if (!w.isDir && !options.storeAll && w.size > 0) {
      // A split entry's frames hold equal shares of at most frameContent
      // bytes (the last a few bytes less where the size does not divide),
      // so that no thread is left with a short remainder while another
      // still decompresses a full frame.
      std::uint64_t step = w.size;
      if (w.size > options.splitThreshold) {
        const std::uint64_t count = (w.size + frameContent - 1) / frameContent;
        step = (w.size + count - 1) / count;
      }
      for (std::uint64_t at = 0; at < w.size; at += step) {
        p.jobs.push_back(jobs.size());
        jobs.push_back(Job{.entry = planned.size(), .offset = at, .size = std::min(step, w.size - at)});
      }
    }
    planned.push_back(std::move(p));
  }

  auto dictionary = trainDictionary(planned, options);
  if (!dictionary) return dictionary.error();
  std::unique_ptr<ZSTD_CDict, CDictFree> cdict;
  if (!dictionary->empty()) {
    cdict.reset(ZSTD_createCDict(dictionary->data(), dictionary->size(), options.level));
    if (!cdict) return Error("compress: the dictionary: out of memory");
    for (Job& job : jobs) job.withDictionary = usesDictionary(planned[job.entry].w, options);
  }

  auto out = openFile(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!out) return out.error();
  if (auto err = writeAll(out->get(), head->data(), head->size())) return Error::fromErrno(err.sysErrno(), "write", output);
  std::uint64_t offset = head->size();
  std::vector<Written> entries;

  // The dictionary comes first, stored, so that `unzip` extracts it for
  // `zstd -D`.
  if (!dictionary->empty()) {
    std::string name(kDictionaryEntry);
    std::uint64_t size = dictionary->size();
    if (options.beforeWrite) options.beforeWrite(name, *dictionary, size);
    Written w = madeFile(std::move(name), *dictionary, options, offset);
    if (auto err = writeEntry(out->get(), output, w, *dictionary, offset)) return err;
    entries.push_back(std::move(w));
  }

  Compressor compressor(jobs, planned, options.level, cdict.get(),
                        options.threads != 0 ? options.threads : workerThreadLimit());
  for (Planned& p : planned) {
    Written& w = p.w;
    w.offset = offset;
    std::string data;
    if (!w.isDir) {
      auto crc = fileCrc(p.path, w.size);
      if (!crc) return crc.error();
      w.crc = *crc;
      std::vector<const Job*> frames;
      std::uint64_t packed = 0;
      for (std::size_t index : p.jobs) {
        Job& job = compressor.wait(index);
        if (job.error) return job.error;
        frames.push_back(&job);
        packed += job.frame.size();
      }
      if (frames.size() > 1) packed += frames.size() * 8 + 17;
      if (!frames.empty() && savesEnough(packed, w.size)) {
        data.reserve(static_cast<std::size_t>(packed));
        for (const Job* job : frames) data += job->frame;
        if (frames.size() > 1) appendSeekTable(data, frames);
        w.method = kMethodZstd;
        if (options.beforeWrite) options.beforeWrite(w.name, data, w.size);
      } else {
        auto fd = openFile(p.path.c_str(), O_RDONLY);
        if (!fd) return fd.error();
        if (auto err = readAt(fd->get(), data, 0, w.size, p.path)) return err;
      }
      for (std::size_t index : p.jobs) std::string().swap(jobs[index].frame);
      w.compressedSize = data.size();
    }
    if (auto err = writeEntry(out->get(), output, w, data, offset)) return err;
    entries.push_back(std::move(w));
  }

  // Files the build made (the payload manifest): small, one frame each.
  for (const auto& [name, content] : options.generated) {
    Written w = madeFile(name, content, options, offset);
    std::string data = content;
    if (!options.storeAll && !content.empty()) {
      ZSTD_CCtx* cctx = newCompressionContext(options.level);
      if (cctx == nullptr) return Error("compress " + name + ": out of memory");
      std::string frame;
      Error err = compressFrame(cctx, content, name, frame);
      ZSTD_freeCCtx(cctx);
      if (err) return err;
      if (savesEnough(frame.size(), w.size)) {
        data = std::move(frame);
        w.method = kMethodZstd;
      }
    }
    w.compressedSize = data.size();
    if (auto err = writeEntry(out->get(), output, w, data, offset)) return err;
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
