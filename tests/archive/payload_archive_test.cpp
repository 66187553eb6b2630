/*
 * Checks the payload archive reader and packer against real tools and against damaged input.
 * Fixtures write a folder into a temporary directory, an archive is made of it by zip, by the
 * build's scripts or by the packer itself, and openArchive opens the result, which is compared
 * with the folder or expected to fail with a known message. Malformed archives come from writeZip,
 * which remembers the offset of each header, or from the packer's beforeWrite hook, which alters
 * an entry just before it is written. The content generators are deterministic, so expected bytes
 * are generated again rather than stored.
 */
#include "archive/payload_archive.h"
#include "archive/payload_manifest.h"
#include "base/version.h"
#include "deploy/running_payload.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <zdict.h>
#include <zstd.h>

#include "archive/payload_packer.h"
#include "deploy/file_copy.h"
#include "deploy/folder_copy.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "verify/ed25519_verifier.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// The descriptor moves into a shared_ptr so that a tree and the sub-trees taken from it can hold
// the same open file. The path is not needed afterwards, which lets a test drop the root and keep
// a sub-tree.
Result<std::unique_ptr<PayloadTree>> openArchive(const std::string& path) {
  auto fd = openFile(path.c_str(), O_RDONLY);
  if (!fd) return fd.error();
  return openPayloadArchive(std::make_shared<const UniqueFd>(std::move(*fd)));
}

// The i / 251 term keeps the pattern from repeating every 256 bytes, so that a chunk copied from
// the wrong offset shows. With seed 1, byte 0 is 1 while byte 256 is (1792 + 1 + 1) & 0xff = 2.
std::string patterned(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
  return out;
}

// The whole content of an open payload file, copied in chunks of at most
// `chunk` bytes into `outFd`; every chunk is checked against the bound.
Result<std::uint64_t> copyAll(PayloadFile& file, int outFd, std::size_t chunk) {
  std::uint64_t total = 0;
  for (;;) {
    auto n = file.copyChunkTo(outFd, chunk);
    if (!n) return n.error();
    // Zero bytes is the only sign of the end; a shorter chunk before it is allowed and simply
    // counted. An empty file therefore returns 0 after one call.
    if (*n == 0) return total;
    EXPECT_LE(*n, chunk);
    total += *n;
  }
}

// A small payload folder (QV6_PAYLOAD_DIR shape) and archives made of it by
// Info-ZIP's zip the ways a build may make them.
struct PayloadSource {
  // dir must be declared before src, because members are initialised in order and src is built
  // from it.
  ScopedTempDir dir;
  std::string src = dir / "src";

  PayloadSource() {
    // The names under roots tell byte order from other orders: it gives B.txt, _x, a-b, a.txt,
    // admin, where an order that ignores case or punctuation would differ. The 70,001 bytes of
    // marlod are no multiple of the chunk sizes used below; chunks of 7,000, for example, leave a
    // last one of a single byte.
    const std::pair<const char*, std::string> files[] = {
        {"marlod", patterned(70001, 1)},
        {"marlod.toml", "[db]\n"},
        {"empty", ""},
        {"roots/admin/index.html", "<html>"},
        {"roots/admin/assets/i18n/de.json", "{}"},
        {"roots/B.txt", "B"},
        {"roots/_x", "_"},
        {"roots/a-b", "-"},
        {"roots/a.txt", "."},
    };
    for (const auto& [name, content] : files) {
      fs::path path = fs::path(src) / "data/linux_amd64" / name;
      fs::create_directories(path.parent_path());
      testing::writeFile(path, content);
    }
    fs::create_directories(fs::path(src) / "data/linux_amd64/templates");  // an empty folder
  }

  // Runs zip inside src, so entry names start with "data" and not with the temporary path. Names,
  // when given, reach zip on standard input for its -@ option, one to a line. The result is zip's
  // exit status, 0 on success.
  int zip(const std::vector<std::string>& args, const std::string& names = "") const {
    std::vector<std::string> argv{"/usr/bin/zip", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string input;
    if (!names.empty()) {
      input = dir / "names.list";
      testing::writeFile(input, names);
    }
    return testing::runProgram(argv, {.cwd = src, .env = {}, .stdinPath = input});
  }

  // A stand-in program with the archive behind it.
  std::string program() const {
    std::string path = dir / "program";
    testing::writeFile(path, patterned(12345, 9));
    return path;
  }
};

// Compares the archive tree below `tree` with the folder `host`: listings in
// byte order, kinds, sizes and content.
void expectSameTree(const PayloadTree& tree, const fs::path& host, const std::string& path = "") {
  auto listed = tree.list(path);
  ASSERT_TRUE(listed) << path << ": " << listed.error().text();
  // directory_iterator promises no order, so the host names are sorted here. The archive's names
  // are deliberately left as listed, which makes the comparison check their order too.
  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(host)) expected.push_back(entry.path().filename());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  ASSERT_EQ(names, expected) << path;
  for (const auto& entry : *listed) {
    // The root has the empty path, and a plain join would give "/data", which the tree refuses as
    // an invalid argument.
    const std::string child = path.empty() ? entry.name : path + "/" + entry.name;
    ASSERT_EQ(entry.isDir, fs::is_directory(host / entry.name)) << child;
    if (entry.isDir) {
      // A fatal assertion returns only from the call it happens in, so after a failure deeper down
      // the remaining entries of this folder are still compared.
      expectSameTree(tree, host / entry.name, child);
      continue;
    }
    EXPECT_EQ(entry.size, fs::file_size(host / entry.name)) << child;
    auto file = tree.open(child);
    ASSERT_TRUE(file) << file.error().text();
    ScopedTempDir out;
    auto outFd = openFile((out / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(outFd);
    // With 32 KiB chunks, the 70,001 bytes of marlod need at least three calls, so continuing
    // within a file is covered as well.
    auto copied = copyAll(**file, outFd->get(), 32 * 1024);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(testing::readFile(out / "copy"), testing::readFile(host / entry.name)) << child;
  }
}

TEST(PayloadArchiveTest, ReadsArchivesMadeByZip) {
  struct Case {
    const char* name;
    std::function<std::string(const PayloadSource&)> make;
  };
  const Case cases[] = {
      {"stored",
       [](const PayloadSource& s) {
         EXPECT_EQ(s.zip({"-0", "-X", "-r", s.dir / "p.zip", "data"}), 0);
         return s.dir / "p.zip";
       }},
      {"stored with ZIP64 records forced",
       [](const PayloadSource& s) {
         // -fz makes zip write ZIP64 records even though nothing here is large enough to need
         // them.
         EXPECT_EQ(s.zip({"-0", "-X", "-r", "-fz", s.dir / "p.zip", "data"}), 0);
         return s.dir / "p.zip";
       }},
      {"appended to a program and adjusted with zip -A",
       [](const PayloadSource& s) {
         // Joining the two files leaves the archive's offsets counted from the start of the zip
         // part, too small by the program's 12,345 bytes. zip -A rewrites them to count from the
         // start of the whole file, as the reader demands.
         EXPECT_EQ(s.zip({"-0", "-X", "-r", s.dir / "p.zip", "data"}), 0);
         std::string image = s.dir / "image.bin";
         testing::writeFile(image, testing::readFile(s.program()) + testing::readFile(s.dir / "p.zip"));
         EXPECT_EQ(s.zip({"-A", image}), 0);
         return image;
       }},
      {"ZIP64 records behind a program (grown after zip -A, as the build does)",
       [](const PayloadSource& s) {
         // The seed archive holds only the entry for the folder data, since -r is absent. That is
         // enough for zip -A to adjust the offsets; the second zip run then adds the real content
         // to the combined file, this time with ZIP64 records.
         EXPECT_EQ(s.zip({"-0", "-X", "-@", s.dir / "seed.zip"}, "data\n"), 0);
         std::string image = s.dir / "image.bin";
         testing::writeFile(image, testing::readFile(s.program()) + testing::readFile(s.dir / "seed.zip"));
         EXPECT_EQ(s.zip({"-A", image}), 0);
         EXPECT_EQ(s.zip({"-0", "-X", "-r", "-fz", image, "data/linux_amd64"}), 0);
         return image;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, because zip would update a p.zip left by an earlier case
    // instead of making a new one.
    PayloadSource source;
    auto root = openArchive(c.make(source));
    ASSERT_TRUE(root) << root.error().text();
    expectSameTree(**root, source.src);
    // The same content is compared again through a sub-tree, whose paths start below
    // data/linux_amd64.
    auto sub = (*root)->sub("data/linux_amd64");
    ASSERT_TRUE(sub) << sub.error().text();
    expectSameTree(**sub, fs::path(source.src) / "data/linux_amd64");
  }
}

TEST(PayloadArchiveTest, PathsAndKindsBehaveLikeAReadOnlyFileSystem) {
  PayloadSource source;
  ASSERT_EQ(source.zip({"-0", "-X", "-r", source.dir / "p.zip", "data"}), 0);
  std::unique_ptr<PayloadTree> tree;
  {
    auto root = openArchive(source.dir / "p.zip");
    ASSERT_TRUE(root) << root.error().text();
    auto sub = (*root)->sub("data/linux_amd64");
    ASSERT_TRUE(sub);
    tree = std::move(*sub);
  }  // the sub-tree keeps the image open on its own

  // Puts name, kind and size into one text, with a slash after a folder's name: "admin/ 0" or
  // "marlod 70001". A failed stat gives its error text instead, so a mismatch explains itself.
  auto info = [&](std::string_view path) {
    auto st = tree->stat(path);
    return st ? st->name + (st->isDir ? "/" : "") + " " + std::to_string(st->size) : st.error().text();
  };
  EXPECT_EQ(info(""), "./ 0");
  EXPECT_EQ(info("."), "./ 0");
  EXPECT_EQ(info("roots/admin"), "admin/ 0");
  EXPECT_EQ(info("marlod"), "marlod 70001");
  EXPECT_EQ(info("empty"), "empty 0");

  struct Case {
    std::function<Error()> call;
    const char* error;
  };
  // Captures the path pointer by value; the callers pass string literals, so it stays valid until
  // the case runs.
  auto open = [&](const char* path) { return [&tree, path] { return tree->open(path).error(); }; };
  // Three kinds of failure are told apart: a missing name, a path that continues through a file,
  // and a path that is malformed in itself, such as one with "..", an empty element or a slash at
  // either end. The message starts with the operation, where list reports "readdir" and sub
  // reports "open". The last case shows that a sub-tree resolves names from its own root only.
  const Case cases[] = {
      {open("roots"), "open roots: is a directory"},
      {open("missing"), "open missing: no such file or directory"},
      {open("roots/admin/missing.js"), "open roots/admin/missing.js: no such file or directory"},
      {open("marlod/x"), "open marlod/x: not a directory"},
      {open("../data"), "open ../data: invalid argument"},
      {open("/marlod"), "open /marlod: invalid argument"},
      {open("roots//B.txt"), "open roots//B.txt: invalid argument"},
      {open("roots/./B.txt"), "open roots/./B.txt: invalid argument"},
      {open("roots/"), "open roots/: invalid argument"},
      {[&] { return tree->list("marlod").error(); }, "readdir marlod: not a directory"},
      {[&] { return tree->list("nope").error(); }, "readdir nope: no such file or directory"},
      {[&] { return tree->stat("roots/..").error(); }, "stat roots/..: invalid argument"},
      {[&] { return tree->sub("marlod").error(); }, "open marlod: not a directory"},
      {[&] { return tree->sub("data/linux_amd64").error(); }, "open data/linux_amd64: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().text(), c.error);

  auto empty = tree->open("empty");
  ASSERT_TRUE(empty);
  // An empty file is at its end from the start, so the first call already returns 0 and nothing
  // reaches standard output.
  EXPECT_EQ(*(*empty)->copyChunkTo(STDOUT_FILENO, 4096), 0u);
  EXPECT_EQ((*empty)->info().name, "empty");
}

TEST(PayloadArchiveTest, CopiesBoundedChunksToFilesAppendFilesAndPipes) {
  PayloadSource source;
  ASSERT_EQ(source.zip({"-0", "-X", "-r", source.dir / "p.zip", "data"}), 0);
  auto tree = openArchive(source.dir / "p.zip");
  ASSERT_TRUE(tree) << tree.error().text();
  const std::string expected = testing::readFile(source.src + "/data/linux_amd64/marlod");

  // A regular file takes the kernel's file-to-file copy; an append-only file
  // refuses it and takes a fallback; a pipe (drained by a thread) takes
  // sendfile.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    ScopedTempDir out;
    UniqueFd writeEnd;
    std::string drained;
    std::thread drain;
    if (kind < 2) {
      auto fd = openFile((out / "copy").c_str(), O_WRONLY | O_CREAT | (kind == 1 ? O_APPEND : O_TRUNC), 0600);
      ASSERT_TRUE(fd);
      writeEnd = std::move(*fd);
    } else {
      auto pipe = makePipe();
      ASSERT_TRUE(pipe);
      writeEnd = std::move(pipe->write);
      // The content is larger than a Linux pipe's usual 64 KiB buffer, so without a reader running
      // at the same time the copy would block for good. The thread ends when read returns 0.
      drain = std::thread([readEnd = std::move(pipe->read), &drained] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) drained.append(buffer, n);
      });
    }
    auto file = (*tree)->open("data/linux_amd64/marlod");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->info().size, expected.size());
    // Chunks of 7,000 bytes split the 70,001 bytes into at least eleven calls, the last of which
    // may carry only one byte.
    auto copied = copyAll(**file, writeEnd.get(), 7000);
    EXPECT_EQ(*(*file)->copyChunkTo(writeEnd.get(), 7000), 0u);  // stays at its end
    // Closing the write end is what lets the thread's read return 0, so it has to come before the
    // join or both sides would wait for each other. The copy's result is asserted only after the
    // join, since returning with a joinable thread ends the whole program.
    writeEnd.reset();
    if (drain.joinable()) drain.join();
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(*copied, expected.size());
    const std::string got = kind < 2 ? testing::readFile(out / "copy") : drained;
    EXPECT_TRUE(got == expected);  // not printed: 70,001 bytes
  }
}

TEST(PayloadArchiveTest, DataMissingFromAShrunkenImageIsAnError) {
  PayloadSource source;
  ASSERT_EQ(source.zip({"-0", "-X", "-r", source.dir / "p.zip", "data"}), 0);
  auto tree = openArchive(source.dir / "p.zip");
  ASSERT_TRUE(tree);
  auto file = (*tree)->open("data/linux_amd64/marlod");
  ASSERT_TRUE(file);
  // Cut the file in the middle of the entry's data, after opening.
  ScopedTempDir out;
  auto outFd = openFile((out / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(outFd);
  ASSERT_TRUE((*file)->copyChunkTo(outFd->get(), 1000));
  // The tree took the entry's size of 70,001 bytes from the directory before the cut and still has
  // the file open. The missing bytes must then surface as an error during the copy, not as a short
  // file that looks complete.
  ASSERT_EQ(::truncate((source.dir / "p.zip").c_str(), 20000), 0);
  auto copied = copyAll(**file, outFd->get(), 4096);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "unexpected EOF");
}

// A ZIP writer for malformed archives: stored entries, every offset known, so
// that single fields can be spoiled.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t flags = 0;
  std::uint32_t unixMode = 0;  // 0: none recorded
};

// local[i] and central[i] belong to the i-th entry passed to writeZip, so a case can reach one
// field by adding a field offset to one of them.
struct ZipImage {
  std::string bytes;
  std::vector<std::size_t> local;    // local header of each entry
  std::vector<std::size_t> central;  // central directory entry of each entry
  std::size_t end = 0;               // end of central directory record

  // ZIP numbers are little-endian: 0x1234 is stored as the bytes 34 12.
  void put16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v);
    bytes[at + 1] = static_cast<char>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
};

// Central entry fields.
constexpr std::size_t kMethod = 10, kCompressed = 20, kSize = 24, kLocalOffset = 42;
// End record fields.
constexpr std::size_t kDisk = 4, kEntriesHere = 8, kEntries = 10;

// Lays out the local headers with their data, then the central directory, then the end record.
// With adjusted false the recorded offsets ignore the prefix: behind 100 bytes of prefix, the
// first local header lies at 100 but is recorded as 0. The vectors in the result hold real
// positions in either case.
ZipImage writeZip(const std::vector<ZipEntry>& entries, const std::string& prefix = "", bool adjusted = true) {
  ZipImage z;
  z.bytes = prefix;
  const std::size_t base = adjusted ? 0 : prefix.size();
  auto u16 = [&z](std::uint32_t v) { z.bytes.append({static_cast<char>(v), static_cast<char>(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  for (const auto& e : entries) {
    z.local.push_back(z.bytes.size());
    // The fixed part of a local header takes 30 bytes, followed by the name and the data. The
    // method is 0 for stored, and the CRC field stays 0 in both headers; the unspoiled archive has
    // to open all the same.
    u32(0x04034b50), u16(10), u16(e.flags), u16(0), u16(0), u16(0), u32(0);
    u32(static_cast<std::uint32_t>(e.data.size())), u32(static_cast<std::uint32_t>(e.data.size()));
    u16(static_cast<std::uint32_t>(e.name.size())), u16(0);
    z.bytes += e.name + e.data;
  }
  const std::size_t dir = z.bytes.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    z.central.push_back(z.bytes.size());
    // The fixed part of a central entry takes 46 bytes. The 3 in the upper byte of 0x031e marks
    // the entry as made on Unix, which gives the upper half of the external attributes its meaning
    // as a file mode; hence the shift of unixMode by 16.
    u32(0x02014b50), u16(0x031e), u16(10), u16(e.flags), u16(0), u16(0), u16(0), u32(0);
    u32(static_cast<std::uint32_t>(e.data.size())), u32(static_cast<std::uint32_t>(e.data.size()));
    u16(static_cast<std::uint32_t>(e.name.size())), u16(0), u16(0), u16(0), u16(0), u32(e.unixMode << 16);
    u32(static_cast<std::uint32_t>(z.local[i] - base));
    z.bytes += e.name;
  }
  z.end = z.bytes.size();
  u32(0x06054b50), u16(0), u16(0), u16(static_cast<std::uint32_t>(entries.size()));
  u16(static_cast<std::uint32_t>(entries.size()));
  // The directory's size is a difference of two real positions, so base plays no part in it; only
  // the directory's offset is counted from base.
  u32(static_cast<std::uint32_t>(z.end - dir)), u32(static_cast<std::uint32_t>(dir - base)), u16(0);
  return z;
}

std::vector<ZipEntry> goodEntries() { return {{"data/", ""}, {"data/a", "0123456789"}, {"data/b", "xyz"}}; }

// Every call starts from a fresh good archive, so that a case differs from it only in the fields
// it changes.
ZipImage spoiled(const std::function<void(ZipImage&)>& spoil) {
  ZipImage z = writeZip(goodEntries());
  spoil(z);
  return z;
}

ZipImage withEntries(std::vector<ZipEntry> entries) { return writeZip(entries); }

TEST(PayloadArchiveTest, MalformedArchivesAreRefusedWhenOpened) {
  const ZipImage good = writeZip(goodEntries());
  ASSERT_NE(good.bytes.find("0123456789"), std::string::npos);
  // Skips the 30 fixed bytes of the local header and the six of the name "data/a". The folder
  // entry before it takes 35 bytes, so the header lies at 35 and the data at 71.
  const std::size_t aData = good.local[1] + 30 + 6;
  // The directory really starts at 220 but is recorded at 120. Its size of 155 bytes then puts its
  // end at 275, while the end record lies at 375, and that disagreement is what the reader has to
  // report.
  const ZipImage unadjusted = writeZip(goodEntries(), std::string(100, '\x7f'), false);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string p = "payload archive: ";
  // Most cases change one fact and keep the rest consistent, so that the intended check fires.
  // Entry "data/a" has ten bytes from 71 to 81, where the next local header starts, so a size of
  // 11 overlaps it by one byte. "data/b" ends at 120, where the directory starts, so a size of 4
  // runs into that. Both entry counts are raised to 9 together, because counts that disagree are
  // reported as a multi-volume archive. The values 0xffff and 0xffffffff announce that the real
  // number is in a ZIP64 record.
  const Case cases[] = {
      {"empty file", "", p + "truncated: no end of central directory record"},
      {"not an archive", std::string(5000, 'x'),
       p + "no end of central directory record (not an archive, or truncated)"},
      {"end record cut short", good.bytes.substr(0, good.bytes.size() - 3),
       p + "no end of central directory record (not an archive, or truncated)"},
      {"more entries than the directory holds",
       spoiled([](ZipImage& z) { z.put16(z.end + kEntries, 9), z.put16(z.end + kEntriesHere, 9); }).bytes,
       p + "truncated central directory"},
      {"directory offsets not counted from the start of the file", unadjusted.bytes,
       p + "central directory (offset " + std::to_string(unadjusted.central[0] - 100) + ", size " +
           std::to_string(unadjusted.end - unadjusted.central[0]) +
           ") does not end where the end records begin (offset " + std::to_string(unadjusted.end) +
           "); offsets must count from the start of the file"},
      {"local header outside the file",
       spoiled([](ZipImage& z) { z.put32(z.central[1] + kLocalOffset, 0x7fffffff); }).bytes,
       p + "entry \"data/a\" has its local header outside the archive data (offset 2147483647)"},
      {"size outside the file", spoiled([](ZipImage& z) {
                                  // Both sizes change together: a stored entry whose two sizes
                                  // differ is refused for that reason, as the size mismatch case
                                  // shows, and the range check would not be reached. 0x7fffffff is
                                  // 2,147,483,647.
                                  z.put32(z.central[1] + kSize, 0x7fffffff),
                                      z.put32(z.central[1] + kCompressed, 0x7fffffff);
                                }).bytes,
       p + "entry \"data/a\" has data outside the archive data (offset " + std::to_string(aData) +
           ", size 2147483647)"},
      {"data running into the central directory",
       spoiled([](ZipImage& z) { z.put32(z.central[2] + kSize, 4), z.put32(z.central[2] + kCompressed, 4); }).bytes,
       p + "entry \"data/b\" has data outside the archive data (offset " + std::to_string(good.local[2] + 36) +
           ", size 4)"},
      {"data overlapping the next entry",
       spoiled([](ZipImage& z) { z.put32(z.central[1] + kSize, 11), z.put32(z.central[1] + kCompressed, 11); }).bytes,
       p + "entries \"data/a\" and \"data/b\" overlap"},
      {"local header of another entry",
       spoiled([](ZipImage& z) { z.put32(z.central[2] + kLocalOffset, static_cast<std::uint32_t>(z.local[1])); }).bytes,
       p + "entry \"data/b\" has a local header named \"data/a\""},
      {"no local header", spoiled([](ZipImage& z) { z.put32(z.local[1], 0x04034b51); }).bytes,
       p + "entry \"data/a\" has no local header at offset " + std::to_string(good.local[1])},
      {"absolute path", withEntries({{"/etc/passwd", "x"}}).bytes, p + "entry \"/etc/passwd\" has an absolute path"},
      {"parent element", withEntries({{"data/../../etc/cron.d/x", "x"}}).bytes,
       p + "entry \"data/../../etc/cron.d/x\" has a path containing \"..\""},
      {"parent folder", withEntries({{"../", ""}}).bytes, p + "entry \"../\" has a path containing \"..\""},
      {"empty element", withEntries({{"data//a", "x"}}).bytes,
       p + "entry \"data//a\" has an empty or \".\" path element"},
      {"duplicate file", withEntries({{"data/a", "x"}, {"data/a", "y"}}).bytes, p + "duplicate entry \"data/a\""},
      {"duplicate folder", withEntries({{"data/", ""}, {"data/", ""}}).bytes, p + "duplicate entry \"data\""},
      {"folder named by a file later", withEntries({{"data/a/b", "x"}, {"data/a", "y"}}).bytes,
       p + "entry \"data/a\" is both a file and a folder"},
      {"entry below a file", withEntries({{"data/a", "y"}, {"data/a/b", "x"}}).bytes,
       p + "entry \"data/a/b\" lies below the file \"data/a\""},
      {"NUL in a name", withEntries({{std::string("data/a\0b", 8), "x"}}).bytes,
       p + "NUL byte in entry name \"data/a\\x00b\""},
      {"deflated entry",
       spoiled([](ZipImage& z) { z.put16(z.central[1] + kMethod, 8), z.put16(z.local[1] + 8, 8); }).bytes,
       p + "entry \"data/a\" uses compression method 8; only stored and Zstandard (93) entries are supported"},
      {"encrypted entry", withEntries({{"data/a", "x", 1}}).bytes, p + "entry \"data/a\" is encrypted"},
      {"stored size mismatch", spoiled([](ZipImage& z) { z.put32(z.central[1] + kSize, 11); }).bytes,
       p + "entry \"data/a\" is stored with 10 bytes but declares 11"},
      {"symbolic link", withEntries({{"data/link", "/etc/shadow", 0, 0120777}}).bytes,
       p + "entry \"data/link\" is a symbolic link; links are not supported"},
      {"ZIP64 field without its extra field",
       spoiled([](ZipImage& z) { z.put32(z.central[1] + kLocalOffset, 0xffffffff); }).bytes,
       p + "entry \"data/a\" lacks its ZIP64 extra field"},
      {"entry counts that disagree", spoiled([](ZipImage& z) { z.put16(z.end + kEntries, 0xffff); }).bytes,
       p + "multi-volume archives are not supported"},
      {"ZIP64 end records missing",
       spoiled([](ZipImage& z) { z.put16(z.end + kEntries, 0xffff), z.put16(z.end + kEntriesHere, 0xffff); }).bytes,
       p + "ZIP64 end records missing"},
      {"second volume", spoiled([](ZipImage& z) { z.put16(z.end + kDisk, 1); }).bytes,
       p + "multi-volume archives are not supported"},
  };
  ScopedTempDir dir;
  // The comma operator writes the file before it is opened. Without this control, a writer that
  // produced only unreadable archives would go unnoticed in cases that expect a refusal.
  auto ok = (testing::writeFile(dir / "good.zip", good.bytes), openArchive(dir / "good.zip"));
  ASSERT_TRUE(ok) << ok.error().text();  // the unspoiled archive opens
  for (const auto& c : cases) {
    testing::writeFile(dir / "bad.zip", c.bytes);
    auto tree = openArchive(dir / "bad.zip");
    // Stops at the first archive that opens by mistake, since there would be no error text to
    // compare.
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error().text(), c.error) << c.name;
  }
}

TEST(PayloadArchiveTest, FoldersImpliedByPathsAreListed) {
  ScopedTempDir dir;
  // Neither entry is a folder, so data, linux_amd64, roots and z exist only as parts of paths. The
  // entry below roots is written first, yet the listing must still give marlod before roots.
  testing::writeFile(dir / "p.zip",
                     writeZip({{"data/linux_amd64/roots/z/deep.js", "js"}, {"data/linux_amd64/marlod", "m"}}).bytes);
  auto tree = openArchive(dir / "p.zip");
  ASSERT_TRUE(tree) << tree.error().text();
  auto sub = (*tree)->sub("data/linux_amd64");
  ASSERT_TRUE(sub);
  auto listed = (*sub)->list("");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "marlod");
  EXPECT_EQ((*listed)[1].name, "roots");
  EXPECT_TRUE((*listed)[1].isDir);
  auto deep = (*sub)->stat("roots/z/deep.js");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size, 2u);
}

// The build's own packing (cmake/pack_setup.cmake with tools/qv6_pack): a
// program with the payload behind it that still runs, that unzip lists (and
// tests, when everything is stored: unzip cannot decompress method 93), that
// the reader reads, and whose signature verifies.
TEST(PackScriptTest, AppendsAPayloadThatToolsListAndTheSignatureCovers) {
  // Three steps up from the path of this source lead from tests/archive to the top of the source
  // tree, where cmake lies.
  const fs::path scripts = fs::path(__FILE__).parent_path().parent_path().parent_path() / "cmake";
  PayloadSource source;
  const std::string program = source.dir / "program.elf";
  // A real executable that exits with 0, so running the packed result can show that the appended
  // bytes do it no harm.
  fs::copy_file("/bin/true", program);
  const std::string out = source.dir / "qv6-setup";
  const std::string manifest = source.dir / "payload.manifest";
  testing::TestSigner signer;
  signer.writePrivateKeyPem(source.dir / "key.pem");
  // Runs two scripts in order: the first writes the manifest that the second packs, and the second
  // is skipped when the first fails. An empty key packs without a signature. Each call writes to
  // the same output path, so a test sees the result of the latest call.
  auto pack = [&](const std::string& key, const std::string& options = "") {
    return testing::runProgram({"/usr/bin/cmake", "-DPAYLOAD_DIR=" + source.src, "-DOUTPUT=" + manifest, "-P",
                                scripts / "payload_manifest.cmake"}) == 0 &&
           testing::runProgram({"/usr/bin/cmake", "-DPROGRAM=" + program, "-DPAYLOAD_DIR=" + source.src,
                                "-DMANIFEST=" + manifest, "-DOUTPUT=" + out, "-DPACKER=" QV6_PACK_TOOL, "-DPACK_OPTIONS=" + options,
                                "-DOPENSSL=/usr/bin/openssl", "-DSIGNING_KEY=" + key, "-DTRUST=OFF", "-P",
                                scripts / "pack_setup.cmake"}) == 0;
  };
  ASSERT_TRUE(pack(source.dir / "key.pem"));

  EXPECT_EQ(testing::runProgram({out}), 0);  // still the program
  // Packing must only append: the first bytes of the output have to equal the program exactly.
  EXPECT_EQ(testing::readFile(out).substr(0, fs::file_size(program)), testing::readFile(program));
  EXPECT_EQ(testing::runProgram({"/usr/bin/unzip", "-lqq", out}), 0);
  // Of the folders, only the empty one has an entry: the others follow from
  // the paths below them.
  ASSERT_EQ(testing::runProgram({"/bin/sh", "-c", "unzip -Z1 " + out + " > " + source.dir / "names"}), 0);
  const std::string names = testing::readFile(source.dir / "names");
  // The newlines around the name make it match a whole line, so a file below templates would not
  // count as the folder's own entry.
  EXPECT_NE(names.find("\ndata/linux_amd64/templates/\n"), std::string::npos) << names;
  EXPECT_EQ(names.find("data/linux_amd64/roots/\n"), std::string::npos) << names;
  // rfind at position 0 is a test for the start of the text. Having no newline before it, an entry
  // on the first line would escape a search like the ones above.
  EXPECT_EQ(names.rfind("data/\n", 0), std::string::npos) << names;
  auto verifier = verify::NewEd25519Verifier(signer.publicKeyBase64());
  ASSERT_TRUE(verifier);
  // The order matters for the check after the loop: the last round packs with --stored, so the
  // output it leaves behind has only entries that unzip can test.
  for (const char* options : {"", "--stored"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(pack(source.dir / "key.pem", options));
    auto root = openArchive(out);
    ASSERT_TRUE(root) << root.error().text();
    auto listed = (*root)->list("");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].name, "manifest.json");  // after data/, the build's payload manifest
    auto data = (*root)->sub("data");
    ASSERT_TRUE(data);
    expectSameTree(**data, fs::path(source.src) / "data");
    auto manifestText = readPayloadFile(**root, "manifest.json");
    ASSERT_TRUE(manifestText) << manifestText.error().text();
    auto contents = parsePayloadManifest(*manifestText);
    ASSERT_TRUE(contents) << contents.error().text();
    EXPECT_EQ(contents->version, kProductVersion);
    // Counts regular files only, nine in this fixture. The folders, including the empty templates,
    // are not counted, so the manifest must list exactly the files.
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(fs::path(source.src) / "data/linux_amd64");
         it != fs::recursive_directory_iterator(); ++it) {
      files += it->is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(contents->files.size(), files);
    // VerifyFile returns an Error, which is false on success: the signature beside the output
    // covers the whole file.
    EXPECT_FALSE((*verifier)->VerifyFile(out, out + ".sig"));
  }
  EXPECT_EQ(testing::runProgram({"/usr/bin/unzip", "-tqq", out}), 0);

  // Unsigned: no signature is left behind from an earlier run.
  ASSERT_TRUE(pack(""));
  EXPECT_FALSE(fs::exists(out + ".sig"));
  EXPECT_TRUE(openArchive(out));
}

}  // namespace
}  // namespace qv6

namespace qv6 {
namespace {

// Archives made by the build's packer: stored and Zstandard entries side by
// side, read through the tree and copied by the copy engine.
struct PackedPayload {
  ScopedTempDir dir;
  std::string src = dir / "src";
  std::vector<std::string> names;

  explicit PackedPayload(const std::vector<std::pair<std::string, std::string>>& files) {
    // The iterator below yields only what lies beneath its starting folder, so the two folders
    // leading there are added by hand. The other names are made relative to src and thus start
    // with "data/linux_amd64/" as well.
    names.push_back("data");
    names.push_back("data/linux_amd64");
    for (const auto& [name, content] : files) {
      fs::path path = fs::path(src) / "data/linux_amd64" / name;
      fs::create_directories(path.parent_path());
      testing::writeFile(path, content);
    }
    for (auto it = fs::recursive_directory_iterator(fs::path(src) / "data/linux_amd64");
         it != fs::recursive_directory_iterator(); ++it) {
      names.push_back(fs::relative(it->path(), src).string());
    }
    // The iterator's order is unspecified; sorting hands the packer the same list whatever the
    // file system returns.
    std::sort(names.begin(), names.end());
  }

  // Writes a program, packs the folder behind it and returns the sub-tree that holds the test's
  // files. The root tree is dropped here, which works because a sub-tree keeps the file open by
  // itself. A second image name lets a test compare two archives; the default one is overwritten
  // by each call.
  Result<std::unique_ptr<PayloadTree>> pack(const pack::PackOptions& options, std::string name = "image") const {
    std::string program = dir / "program";
    testing::writeFile(program, patterned(4321, 3));
    std::string image = dir / name;
    if (auto err = pack::packPayload(program, src, names, image, options)) return err;
    auto root = openArchive(image);
    if (!root) return root.error();
    return (*root)->sub("data/linux_amd64");
  }
};

std::string text(std::size_t size) {
  std::string out;
  while (out.size() < size) out += fmt::format("line {} of the licence text, ", out.size() % 977);
  out.resize(size);
  return out;
}

std::string noise(std::size_t size) {
  std::string out(size, '\0');
  // An xorshift generator with a fixed start value, so the bytes look random to the compressor but
  // are the same in every run. The start must not be zero, because the shifts and XORs would then
  // give zero for ever.
  std::uint64_t x = 88172645463325252ULL;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(PayloadArchiveTest, StoredAndCompressedEntriesReadTheSame) {
  const PackedPayload payload({{"licence.txt", text(300000)},
                               {"random.bin", noise(70000)},  // saves nothing: stays stored
                               {"empty", ""},
                               {"roots/admin/index.html", text(1000)},
                               {"roots/one", "1"},
                               {"templates/big.tmpl", text(3 * 1024 * 1024 + 17)}});
  struct Case {
    const char* name;
    pack::PackOptions options;
  };
  const Case cases[] = {{"compressed", {}}, {"all stored", {.storeAll = true}}, {"fast level", {.level = 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = payload.pack(c.options);
    ASSERT_TRUE(tree) << tree.error().text();
    expectSameTree(**tree, fs::path(payload.src) / "data/linux_amd64");

    // The copy engine with its bars: the file bar counts content bytes.
    ScopedTempDir out;
    std::string bars;
    // A clock that stands still and a fixed width of 80 columns keep the bar's text independent of
    // the machine's speed and terminal.
    BarOutput sink{.now = [] { return BarOutput::Clock::time_point(); },
                   .columns = [] { return 80; },
                   .write = [&](std::string_view t) { bars += t; }};
    ASSERT_FALSE(copyFileWithProgress(**tree, "templates/big.tmpl", out / "big", sink));
    EXPECT_EQ(testing::readFile(out / "big"), text(3 * 1024 * 1024 + 17));
    ASSERT_FALSE(copyDirWithProgress(**tree, "roots", out / "roots", sink));
    EXPECT_EQ(testing::readFile(out / "roots/admin/index.html"), text(1000));
    // The file bar ends at the content size, whatever the archive holds.
    EXPECT_NE(bars.find("100%"), std::string::npos) << bars;
  }
  // The compressed image is the smaller one, and the noise went in stored.
  const auto small = fs::file_size(payload.dir / "image");
  ASSERT_TRUE(payload.pack({.storeAll = true}, "stored"));
  // All cases above wrote to the same image name, so the size measured is that of the last one,
  // packed at level 1. Even that must be under a quarter of the stored archive, while the 70,000
  // bytes of noise, which cannot shrink, set a lower limit.
  EXPECT_LT(small * 4, fs::file_size(payload.dir / "stored"));
  EXPECT_GT(small, 70000U);
}

TEST(PayloadArchiveTest, DamagedCompressedEntryFailsItsCopyClearly) {
  const PackedPayload payload({{"licence.txt", text(200000)}, {"other", text(5000)}});
  using Tamper = std::function<void(std::string&, std::uint64_t&)>;
  const std::string noChecksum = [] {
    // The buffer starts at the worst-case size and is cut to what was written. ZSTD_compress adds
    // no content checksum, so this is a valid frame with the right content and size that fails
    // solely because the reader insists on a checksum.
    std::string frame(ZSTD_compressBound(200000), '\0');
    const std::string content = text(200000);
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
    return frame;
  }();
  // The expected text is only the beginning of the message. For the flipped byte in the middle it
  // stops after the path, because what the decoder complains about depends on where the byte
  // falls. A frame's checksum is its last four bytes, so size - 2 lies inside it. Two cases leave
  // the frame intact and change the declared content size by one instead, which the frame's own
  // 200,000 contradicts.
  const struct {
    const char* name;
    Tamper tamper;
    const char* error;
  } cases[] = {
      {"flipped byte inside the frame", [](std::string& f, std::uint64_t&) { f[f.size() / 2] ^= 0x20; },
       "decompress data/linux_amd64/licence.txt: "},
      {"flipped byte of the checksum", [](std::string& f, std::uint64_t&) { f[f.size() - 2] ^= 0x01; },
       "decompress data/linux_amd64/licence.txt: Restored data doesn't match checksum"},
      {"truncated frame", [](std::string& f, std::uint64_t&) { f.resize(f.size() - 9); },
       "decompress data/linux_amd64/licence.txt: compressed data ends before the frame does"},
      {"data after the frame", [](std::string& f, std::uint64_t&) { f += "tail"; },
       "decompress data/linux_amd64/licence.txt: data follows the end of the frame"},
      {"declared size larger", [](std::string&, std::uint64_t& size) { size += 1; },
       "decompress data/linux_amd64/licence.txt: frame declares 200000 bytes, the entry 200001"},
      {"declared size smaller", [](std::string&, std::uint64_t& size) { size -= 1; },
       "decompress data/linux_amd64/licence.txt: frame declares 200000 bytes, the entry 199999"},
      {"frame without checksum", [&](std::string& f, std::uint64_t&) { f = noChecksum; },
       "decompress data/linux_amd64/licence.txt: frame has no checksum"},
      {"not a frame", [](std::string& f, std::uint64_t&) { f.assign(f.size(), 'x'); },
       "decompress data/linux_amd64/licence.txt: not a Zstandard frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack::PackOptions options;
    // Called for each entry with its packed bytes and declared size, both open to change. Only the
    // licence is altered, so the other file shows that damage stays confined to its own entry.
    options.beforeWrite = [&](const std::string& name, std::string& frame, std::uint64_t& size) {
      if (name == "data/linux_amd64/licence.txt") c.tamper(frame, size);
    };
    auto tree = payload.pack(options);
    // Opening still succeeds, since damage inside an entry's data comes to light only when that
    // entry is decompressed.
    ASSERT_TRUE(tree) << tree.error().text();
    ScopedTempDir out;
    auto err = copyFileWithoutProgress(**tree, "licence.txt", out / "licence.txt");
    ASSERT_TRUE(err);
    // rfind at position 0 tests whether the message starts with the expected text.
    EXPECT_EQ(err.text().rfind(c.error, 0), 0U) << err.text();
    // The undamaged neighbour still copies.
    EXPECT_FALSE(copyFileWithoutProgress(**tree, "other", out / "other"));
  }
}

}  // namespace
}  // namespace qv6

namespace qv6 {
namespace {

// Packing options that split entries of more than 100,000 bytes into frames
// of at most 30,000: "big" below becomes 8 equal frames of 28,750 bytes.
constexpr std::uint64_t kTestFrame = 30000;
constexpr std::uint64_t kBigSize = 230000;
// 230,000 bytes at no more than 30,000 a frame need eight frames, as 230,000 / 30,000 is about
// 7.7; shared out evenly, each holds 28,750.
constexpr std::uint64_t kBigFrame = kBigSize / 8;

// The sink appends to bars through a reference, so the string must outlive it. Its clock never
// moves, which keeps the output the same from run to run.
BarOutput barsInto(std::string& bars) {
  return BarOutput{.now = [] { return BarOutput::Clock::time_point(); },
                   .columns = [] { return 80; },
                   .write = [&bars](std::string_view t) { bars += t; }};
}

// Text whose every line differs, so that no two frames hold the same.
std::string numbered(std::size_t size) {
  std::string out;
  for (int line = 0; out.size() < size; ++line) out += fmt::format("line {} of the long text, ", line);
  out.resize(size);
  return out;
}

pack::PackOptions splitOptions() {
  pack::PackOptions options;
  options.splitThreshold = 100000;
  options.frameContent = kTestFrame;
  options.threads = 3;
  return options;
}

// Where the frames and the seek table of a split entry's data lie, read
// from its seek table (zstd seekable format).
struct SplitLayout {
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // offset and size in the data
  std::size_t tableStart = 0;                               // the skippable frame
  // The table starts with the 8-byte header of a skippable frame, its magic number and its size.
  // Then come 8 bytes for each frame: the compressed size first and the content size 4 bytes
  // later, which is why the damage cases add 4 to reach it.
  std::size_t entry(std::size_t frame) const { return tableStart + 8 + frame * 8; }
  // The last 9 bytes are the frame count in four, the descriptor in one and a closing magic number
  // in four.
  std::size_t footer(std::size_t dataSize) const { return dataSize - 9; }
};

std::uint32_t get32(const std::string& s, std::size_t at) {
  // The bytes go through unsigned char because a plain char may be negative and would spread its
  // sign over the upper bits. The highest byte is widened before its shift, since 0x80 or more
  // shifted by 24 does not fit an int.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
                                    static_cast<unsigned char>(s[at + 2]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Works backwards from the end of the data: the count in the footer gives the table's length, and
// with it the start. Eight frames make 8 + 64 + 9 = 81 bytes of table. The frames lie one behind
// another from offset 0, so each offset is the sum of the sizes before it. The table must still be
// intact when this is called.
SplitLayout splitLayout(const std::string& data) {
  SplitLayout layout;
  const std::uint32_t count = get32(data, data.size() - 9);
  layout.tableStart = data.size() - 9 - count * 8 - 8;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = get32(data, layout.tableStart + 8 + i * 8);
    layout.frames.emplace_back(at, size);
    at += size;
  }
  return layout;
}

TEST(PayloadArchiveTest, LargeEntriesAreSplitIntoFramesThatZstdDecompressesWhole) {
  const std::string big = numbered(kBigSize);
  const PackedPayload payload({{"big", big}, {"small", text(50000)}, {"noise", noise(150000)}});
  pack::PackOptions options = splitOptions();
  std::string packedBig;
  // The hook changes nothing here; it only keeps a copy of the entry's packed bytes for the checks
  // below.
  options.beforeWrite = [&](const std::string& name, std::string& data, std::uint64_t&) {
    if (name == "data/linux_amd64/big") packedBig = data;
  };
  auto tree = payload.pack(options);
  ASSERT_TRUE(tree) << tree.error().text();

  // One valid Zstandard stream: zstd decompresses the frames and skips the
  // seek table.
  ScopedTempDir out;
  testing::writeFile(out / "big.zst", packedBig);
  ASSERT_EQ(testing::runProgram({"/usr/bin/zstd", "-dqf", out / "big.zst", "-o", out / "by-zstd"}), 0);
  EXPECT_EQ(testing::readFile(out / "by-zstd"), big);
  const SplitLayout layout = splitLayout(packedBig);
  EXPECT_EQ(layout.frames.size(), 8U);
  // The archive does not depend on how many threads compressed it.
  pack::PackOptions oneThread = splitOptions();
  oneThread.threads = 1;
  ASSERT_TRUE(payload.pack(oneThread, "one-thread"));
  // The whole images are compared, so neither the order in which threads finish nor the way work
  // is shared out may leave a trace in the file.
  EXPECT_EQ(testing::readFile(payload.dir / "one-thread"), testing::readFile(payload.dir / "image"));

  // The parts cover the content in frames; small and stored entries have none.
  auto file = (*tree)->open("big");
  ASSERT_TRUE(file);
  auto parts = (*file)->parts();
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 8U);
  for (std::size_t i = 0; i < parts->size(); ++i) {
    EXPECT_EQ((*parts)[i].offset, i * kBigFrame);
    EXPECT_EQ((*parts)[i].size, kBigFrame);
  }
  // The small file stays under the threshold of 100,000 bytes. The noise is above it, but
  // compressing saves nothing, so it is stored. Both answer with an empty list and not with an
  // error.
  for (const char* name : {"small", "noise"}) {
    auto other = (*tree)->open(name);
    ASSERT_TRUE(other);
    auto none = (*other)->parts();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << name;
  }

  // Parts copied in any order land at their offsets.
  {
    auto fd = openFile((out / "by-parts").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    // Goes from the last part to the first, so the file begins with a gap that the later copies
    // fill. The test runs before the decrement, which lets the unsigned index take the value 0 and
    // still end the loop.
    for (std::size_t i = parts->size(); i-- > 0;) ASSERT_FALSE((*file)->copyPartTo(i, fd->get()));
  }
  EXPECT_EQ(testing::readFile(out / "by-parts"), big);

  // Streamed in chunks that straddle the frames' ends.
  {
    auto streamed = (*tree)->open("big");
    ASSERT_TRUE(streamed);
    auto fd = openFile((out / "streamed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    // 28,750 is no multiple of 7,777: if the chunks come full, the fourth one runs from 23,331 to
    // 31,108 and crosses the end of the first frame.
    auto n = copyAll(**streamed, fd->get(), 7777);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, kBigSize);
  }
  EXPECT_EQ(testing::readFile(out / "streamed"), big);

  // The copy engine, on one thread and on several, with the bar at its end.
  for (unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    std::string bars;
    ASSERT_FALSE(copyFileWithProgress(**tree, "big", out / "engine", barsInto(bars), threads));
    EXPECT_EQ(testing::readFile(out / "engine"), big);
    EXPECT_NE(bars.find("100%"), std::string::npos) << bars;
  }
}

TEST(PayloadArchiveTest, DamagedSeekTableOrFrameFailsTheCopyOfASplitEntry) {
  const PackedPayload payload({{"big", numbered(kBigSize)}, {"other", text(5000)}});
  using Tamper = std::function<void(std::string&, const SplitLayout&)>;
  const std::string prefix = "decompress data/linux_amd64/big: ";
  // Frames are indexed from zero here but counted from one in the messages, so damage to frames[3]
  // is reported as frame 4 of 8. Changes to the sizes come in two sorts: those that alter a sum
  // are caught by checking the table, and those that keep the sums show up only at the frame
  // itself. With the table cut off, the data is read as a single frame, whose 28,750 bytes do not
  // match the entry's 230,000.
  const struct {
    const char* name;
    Tamper tamper;
    std::string error;  // the start of the error of a copy frame by frame
  } cases[] = {
      {"flipped byte inside a middle frame",
       [](std::string& d, const SplitLayout& l) { d[l.frames[3].first + l.frames[3].second / 2] ^= 0x20; },
       prefix + "frame 4 of 8: "},
      {"flipped byte of a middle frame's checksum",
       [](std::string& d, const SplitLayout& l) { d[l.frames[3].first + l.frames[3].second - 2] ^= 0x01; },
       prefix + "frame 4 of 8: Restored data doesn't match checksum"},
      {"compressed bytes moved from one frame to the next",
       [](std::string& d, const SplitLayout& l) {
         // One byte more for the second frame and one less for the third leave the sum unchanged,
         // so the table as a whole looks right. The second frame is then handed one byte that
         // belongs to its neighbour, and this is the error expected.
         put32(d, l.entry(1), get32(d, l.entry(1)) + 1);
         put32(d, l.entry(2), get32(d, l.entry(2)) - 1);
       },
       prefix + "frame 2 of 8: data follows the end of the frame"},
      {"content bytes moved from one frame to the next",
       [](std::string& d, const SplitLayout& l) {
         // The offset of 4 selects the content sizes. Their sum stays 230,000, so only comparing
         // the frame's own header, 28,750, with the table's 28,751 reveals the change.
         put32(d, l.entry(1) + 4, get32(d, l.entry(1) + 4) + 1);
         put32(d, l.entry(2) + 4, get32(d, l.entry(2) + 4) - 1);
       },
       prefix + "frame 2 of 8: frame declares 28750 bytes, the seek table 28751"},
      {"content sizes adding up to more than the entry",
       [](std::string& d, const SplitLayout& l) { put32(d, l.entry(7) + 4, get32(d, l.entry(7) + 4) + 1); },
       prefix + "seek table: frames hold 230001 bytes, the entry 230000"},
      {"compressed sizes adding up to less than the frames",
       [](std::string& d, const SplitLayout& l) { put32(d, l.entry(7), get32(d, l.entry(7)) - 1); },
       prefix + "seek table: frames take "},
      {"an empty frame", [](std::string& d, const SplitLayout& l) { put32(d, l.entry(5), 0); },
       prefix + "seek table: frame 6 is empty"},
      {"frame count one more", [](std::string& d, const SplitLayout& l) {
         // With a count of nine, the table would have to start 89 bytes before the end instead of
         // 81. The eight bytes there belong to the last frame and the real header does not lie
         // where it is looked for.
         put32(d, l.footer(d.size()), get32(d, l.footer(d.size())) + 1); },
       prefix + "seek table: its skippable frame header is missing or does not match"},
      {"frame count beyond the entry",
       [](std::string& d, const SplitLayout& l) { put32(d, l.footer(d.size()), 0x10000000); },
       prefix + "seek table: 268435456 frames do not fit the entry's "},
      {"damaged skippable frame header", [](std::string& d, const SplitLayout& l) { d[l.tableStart] ^= 0x01; },
       prefix + "seek table: its skippable frame header is missing or does not match"},
      {"descriptor asking for checksums",
       [](std::string& d, const SplitLayout& l) { d[l.footer(d.size()) + 4] = static_cast<char>(0x80); },
       prefix + "seek table: unsupported descriptor 0x80"},
      {"seek table cut off", [](std::string& d, const SplitLayout& l) { d.resize(l.tableStart); },
       prefix + "frame declares 28750 bytes, the entry 230000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack::PackOptions options = splitOptions();
    // The layout is worked out before the tampering starts, as an argument of the call, so each
    // case gets the true positions even when it goes on to damage the table or cut it off.
    options.beforeWrite = [&](const std::string& name, std::string& data, std::uint64_t&) {
      if (name == "data/linux_amd64/big") c.tamper(data, splitLayout(data));
    };
    auto tree = payload.pack(options);
    // The archive opens in every case: the seek table belongs to the entry's data and is not
    // examined until that entry is read.
    ASSERT_TRUE(tree) << tree.error().text();
    ScopedTempDir out;
    // Frame by frame on one thread, and streamed in chunks: the first
    // damage met.
    Error err = copyFileWithoutProgress(**tree, "big", out / "big");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.error, 0), 0U) << err.text();
    auto file = (*tree)->open("big");
    ASSERT_TRUE(file);
    auto fd = openFile((out / "streamed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    // Reading in chunks must report the same damage as copying frame by frame, so the same
    // expected text serves both.
    auto streamed = copyAll(**file, fd->get(), 10000);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text().rfind(c.error, 0), 0U) << streamed.error().text();
    // On several threads: a damage of the entry, whichever thread met it.
    std::string bars;
    // With three threads a different frame may fail first, so only the part of the message that
    // names the entry can be relied on.
    err = copyFileWithProgress(**tree, "big", out / "parallel", barsInto(bars), 3);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(prefix, 0), 0U) << err.text();
    // The undamaged neighbour still copies.
    EXPECT_FALSE(copyFileWithoutProgress(**tree, "other", out / "other"));
  }
}

TEST(PackScriptTest, TwoPackingsOfTheSameInputsAreByteIdentical) {
  const fs::path scripts = fs::path(__FILE__).parent_path().parent_path().parent_path() / "cmake";
  PayloadSource source;
  testing::writeFile(fs::path(source.src) / "data/linux_amd64/large", text(3 << 20));
  const std::string program = source.dir / "program.elf";
  fs::copy_file("/bin/true", program);
  const std::string manifest = source.dir / "payload.manifest";
  testing::TestSigner signer;
  signer.writePrivateKeyPem(source.dir / "key.pem");
  // Runs the same two steps as the build, but with SOURCE_DATE_EPOCH set through env and with the
  // output path chosen by the caller, so that two results can lie side by side. An empty epoch
  // leaves the variable set but without a value.
  auto pack = [&](const std::string& out, const std::string& epoch) {
    return testing::runProgram({"/usr/bin/cmake", "-DPAYLOAD_DIR=" + source.src, "-DOUTPUT=" + manifest, "-P",
                                scripts / "payload_manifest.cmake"}) == 0 &&
           testing::runProgram({"/usr/bin/env", "SOURCE_DATE_EPOCH=" + epoch, "/usr/bin/cmake",
                                "-DPROGRAM=" + program, "-DPAYLOAD_DIR=" + source.src, "-DMANIFEST=" + manifest,
                                "-DOUTPUT=" + out, "-DPACKER=" QV6_PACK_TOOL, "-DPACK_OPTIONS=",
                                "-DOPENSSL=/usr/bin/openssl", "-DSIGNING_KEY=" + source.dir / "key.pem", "-DTRUST=OFF", "-P",
                                scripts / "pack_setup.cmake"}) == 0;
  };
  // Between the two, every file of the payload gets another time, as in a
  // fresh checkout.
  const std::string first = source.dir / "first";
  const std::string second = source.dir / "second";
  for (const char* epoch : {"", "1700000000"}) {
    SCOPED_TRACE(epoch);
    ASSERT_TRUE(pack(first, epoch));
    for (const auto& entry : fs::recursive_directory_iterator(source.src)) {
      // Moves each time back by 1,000 hours, about 42 days, and does so again in the second round.
      // If a file's time found its way into the archive, the two images would differ.
      fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(1000));
    }
    ASSERT_TRUE(pack(second, epoch));
    EXPECT_EQ(testing::readFile(first), testing::readFile(second));
    // Ed25519 signatures are deterministic, so the same bytes signed with the same key must give
    // the same signature file.
    EXPECT_EQ(testing::readFile(first + ".sig"), testing::readFile(second + ".sig"));
  }
  // SOURCE_DATE_EPOCH is the time of every entry: 2023-11-14 22:13:20 UTC
  // (ZIP times count in two seconds).
  std::string listing;
  // After the loop, second holds the packing made with the epoch 1700000000. TZ=UTC keeps unzip
  // from converting to the machine's zone, and since the epoch is even, the two-second steps of
  // ZIP times lose nothing.
  ASSERT_EQ(testing::runProgram({"/bin/sh", "-c", "TZ=UTC unzip -Z -T " + second + " > " + source.dir / "listing"}),
            0);
  listing = testing::readFile(source.dir / "listing");
  EXPECT_NE(listing.find("20231114.221320 data/linux_amd64/marlod"), std::string::npos) << listing;
}

}  // namespace
}  // namespace qv6

namespace qv6 {
namespace {

// Small files alike enough for a dictionary: message catalogues of one
// vocabulary, each with its own keys and numbers.
std::vector<std::pair<std::string, std::string>> catalogues(int count, int seed) {
  static const char* const words[] = {"server", "service", "account", "session", "report", "backup",
                                      "worker", "database", "licence", "update", "password", "folder"};
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < count; ++i) {
    std::string body = "{\n";
    for (int line = 0; line < 40; ++line) {
      // Picks two of the twelve words by file, line and seed, so that files share phrases but not
      // whole texts. With seed 1, the first line of the first file uses "service" twice and ends
      // in the number 0. Another seed gives a different set of files, from which a different
      // dictionary can be trained.
      const char* a = words[(i * 7 + line * 3 + seed) % 12];
      const char* b = words[(i + line * 5 + seed) % 12];
      body += fmt::format("  \"{}.{}.{}\": \"The {} of this {} could not be changed ({}).\",\n", a, b, line, b, a,
                          (i * 131 + line * seed) % 1000);
    }
    // Three digits with leading zeros make the file at index 7 "007.json", the one that the tests
    // below look at.
    files.emplace_back(fmt::format("roots/i18n/{:03}.json", i), body + "}\n");
  }
  return files;
}

// 16 KiB dictionaries: 160 catalogues of about 3 KB are enough to train one.
pack::PackOptions dictionaryOptions() {
  pack::PackOptions options;
  options.dictionarySize = 16 * 1024;
  // Equal to the threshold for splitting, so a file of 150,000 bytes is both too large for the
  // dictionary and large enough to be split, while the catalogues fall on the other side of both
  // limits.
  options.dictionaryFileLimit = 100000;
  options.splitThreshold = 100000;
  options.frameContent = kTestFrame;
  options.threads = 3;
  return options;
}

std::vector<std::pair<std::string, std::string>> dictionaryPayload() {
  auto files = catalogues(160, 1);
  files.emplace_back("large.txt", text(150000));  // above the file limit: split, no dictionary
  files.emplace_back("random.bin", noise(5000));  // stays stored
  return files;
}

TEST(PayloadDictionaryTest, SmallFilesAreCompressedWithATrainedDictionaryThatZstdReadsToo) {
  const PackedPayload payload(dictionaryPayload());
  pack::PackOptions options = dictionaryOptions();
  std::map<std::string, std::string> packed;
  // Keeps what was packed under each entry name. The dictionary passes through the same hook as
  // the files do, so it can be picked out by its name.
  options.beforeWrite = [&](const std::string& name, std::string& data, std::uint64_t&) { packed[name] = data; };
  auto tree = payload.pack(options);
  ASSERT_TRUE(tree) << tree.error().text();
  expectSameTree(**tree, fs::path(payload.src) / "data/linux_amd64");
  ScopedTempDir out;
  ASSERT_FALSE(copyFileWithoutProgress(**tree, "large.txt", out / "large.txt"));
  EXPECT_EQ(testing::readFile(out / "large.txt"), text(150000));

  // The dictionary is a stored top-level entry that unzip extracts, and
  // zstd decompresses a small file's frame with it.
  ASSERT_EQ(packed.count("zstd.dict"), 1U);
  const std::string dictionary = packed["zstd.dict"];
  EXPECT_LE(dictionary.size(), 16U * 1024);
  // A trained dictionary carries an ID other than 0; the function returns 0 for bytes that are not
  // in the dictionary format.
  EXPECT_NE(ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size()), 0U);
  const std::string image = payload.dir / "image";
  ASSERT_EQ(testing::runProgram({"/bin/sh", "-c", "unzip -p " + image + " zstd.dict > " + out / "dict"}), 0);
  EXPECT_EQ(testing::readFile(out / "dict"), dictionary);
  const std::string& frame = packed["data/linux_amd64/roots/i18n/007.json"];
  // The frame's header names the dictionary it needs, which is how a reader can notice a wrong or
  // missing one before it decompresses anything.
  EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()),
            ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size()));
  testing::writeFile(out / "007.zst", frame);
  ASSERT_EQ(testing::runProgram({"/usr/bin/zstd", "-dqf", "-D", out / "dict", out / "007.zst", "-o", out / "007"}), 0);
  EXPECT_EQ(testing::readFile(out / "007"), catalogues(160, 1)[7].second);
  // The split file's frames were made without it.
  const std::string& large = packed["data/linux_amd64/large.txt"];
  EXPECT_EQ(ZSTD_getDictID_fromFrame(large.data(), large.size()), 0U);

  // Smaller than without, and the same bytes whatever the threads.
  pack::PackOptions without = dictionaryOptions();
  without.dictionarySize = 0;
  ASSERT_TRUE(payload.pack(without, "without"));
  // The image already includes the dictionary, up to 16 KiB of it, so the saving on the small
  // files has to outweigh that and still leave 20,000 bytes.
  EXPECT_LT(fs::file_size(image) + 20000, fs::file_size(payload.dir / "without"));
  pack::PackOptions oneThread = dictionaryOptions();
  oneThread.threads = 1;
  ASSERT_TRUE(payload.pack(oneThread, "one-thread"));
  EXPECT_EQ(testing::readFile(payload.dir / "one-thread"), testing::readFile(image));

  // Too few samples for a dictionary this size (20 times it): none is made.
  pack::PackOptions larger = dictionaryOptions();
  // Twenty times 64 KiB is 1,310,720 bytes of samples, while 160 catalogues of about 3 KB come to
  // roughly half a million. For the usual 16 KiB the need is 327,680 bytes, which they do cover.
  larger.dictionarySize = 64 * 1024;
  ASSERT_TRUE(payload.pack(larger, "larger"));
  auto root = openArchive(payload.dir / "larger");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_FALSE((*root)->stat("zstd.dict"));
}

TEST(PayloadDictionaryTest, AMissingBrokenOrOtherDictionaryNeverGivesWrongContent) {
  const PackedPayload payload(dictionaryPayload());
  // A dictionary of other files, with another ID.
  const std::string other = [] {
    // The training function takes all samples in one buffer, back to back, with a separate list of
    // their lengths, and returns the size of the dictionary it wrote. Seed 5 gives other texts
    // than the payload's seed 1.
    std::string samples;
    std::vector<std::size_t> sizes;
    for (const auto& [name, content] : catalogues(160, 5)) {
      samples += content;
      sizes.push_back(content.size());
    }
    std::string dict(16 * 1024, '\0');
    dict.resize(ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                      static_cast<unsigned>(sizes.size())));
    return dict;
  }();
  ASSERT_NE(ZSTD_getDictID_fromDict(other.data(), other.size()), 0U);
  using Tamper = std::function<void(std::string& name, std::string& dict)>;
  // Each case sets one of the two errors. With openError the archive must already be refused when
  // it is opened; with copyError it opens, and a file made with the dictionary fails when copied.
  // The name is open to change as well, which is how the dictionary is made to go missing while
  // its bytes stay in the archive.
  const struct {
    const char* name;
    Tamper tamper;
    const char* openError;  // or, when null, the copy of a small file fails with copyError
    const char* copyError;
  } cases[] = {
      {"dictionary missing", [](std::string& name, std::string&) { name = "zstd.dict.old"; }, nullptr,
       "frame needs dictionary [0-9]+, the archive has none"},
      {"another dictionary", [&](std::string&, std::string& dict) { dict = other; }, nullptr,
       "frame needs dictionary [0-9]+, the archive's is [0-9]+"},
      {"content altered, same ID",
       [](std::string&, std::string& dict) {
         // The first quarter stays as it is, with the magic number and the ID at its very start,
         // so the archive opens and the IDs agree. Only decompressing can then notice that the
         // content differs. How it fails depends on the altered bytes, so any message after the
         // path is accepted.
         for (std::size_t i = dict.size() / 4; i < dict.size(); ++i) dict[i] ^= 0x55;
       },
       nullptr, ".+"},
      {"truncated", [](std::string&, std::string& dict) { dict.resize(60); },
       "payload archive: \"zstd.dict\" is not a Zstandard dictionary", nullptr},
      {"raw bytes", [](std::string&, std::string& dict) { dict = text(8000); },
       "payload archive: \"zstd.dict\" is not a Zstandard dictionary", nullptr},
      {"too large", [](std::string&, std::string& dict) { dict.resize(kMaxDictionarySize + 1); },
       "payload archive: \"zstd.dict\" holds 1048577 bytes, more than a dictionary may (1048576)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack::PackOptions options = dictionaryOptions();
    options.beforeWrite = [&](std::string& name, std::string& data, std::uint64_t&) {
      // Only the dictionary is touched; the small files' frames were made with the original, so it
      // is the pairing that is wrong and not the frames.
      if (name == "zstd.dict") c.tamper(name, data);
    };
    auto tree = payload.pack(options);
    if (c.openError != nullptr) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().text(), c.openError);
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().text();
    ScopedTempDir out;
    auto err = copyFileWithoutProgress(**tree, "roots/i18n/007.json", out / "007.json");
    ASSERT_TRUE(err);
    // MatchesRegex compares the whole message, not just its start. The IDs are matched as any
    // digits because they come out of the training.
    EXPECT_THAT(err.text(), ::testing::MatchesRegex("decompress data/linux_amd64/roots/i18n/007.json: " +
                                                    std::string(c.copyError)));
    // The files made without the dictionary still copy.
    EXPECT_FALSE(copyFileWithoutProgress(**tree, "large.txt", out / "large.txt"));
    // These two cover the other ways an entry may be kept: the first is split into frames without
    // a dictionary, the second is stored.
    EXPECT_FALSE(copyFileWithoutProgress(**tree, "random.bin", out / "random.bin"));
  }
}

}  // namespace
}  // namespace qv6
