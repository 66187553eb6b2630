/*
 * Signs files on the spot, runs the signature check on them and compares the returned error and
 * the exact log, line by line. A fixture writes a file with its signature and collects the log of
 * one check; a case may spoil the file, the signature or the key in between. Other tests follow
 * symbolic links to the real file. The last one starts a signed copy of this test program as a
 * child, which runs a test disabled here and hands its result back through a file.
 */
#include "verify/signature_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "host/self_image.h"
#include "logger/logger.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"

namespace qv6 {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;
using testing::TestSigner;

class MemorySink : public logger::Sink {
 public:
  explicit MemorySink(std::vector<std::string>* lines) : lines_(lines) {}
  void write(logger::Level level, std::string_view message) override {
    // Gives "level: message", the form in which the tests spell out their expected lines.
    lines_->push_back(std::string(logger::levelName(level)) + ": " + std::string(message));
  }

 private:
  std::vector<std::string>* lines_;
};

// A signed stand-in for the program, opened as the running image would be,
// and the log lines that the check writes.
struct SignedImage {
  // Declared before exe, whose initialiser uses it: members are initialised in order of
  // declaration.
  ScopedTempDir dir;
  TestSigner signer;
  std::string exe = dir / "qv6-setup";
  // Appended to and not cleared by a check, so a second check on the same fixture would add to the
  // first one's lines.
  std::vector<std::string> lines;

  SignedImage() {
    testing::writeFile(exe, "program bytes and payload");
    // Signs the bytes as they are now; a test that rewrites exe later leaves this signature stale.
    testing::writeFile(exe + ".sig", signer.signFileDigest(exe));
  }
  // Opens the file only now, so whatever a test did to it since the constructor ran is what gets
  // checked.
  Error check(std::string_view key) { return checkImage(SelfImage::open(exe), key); }
  // Takes the result of opening, failed or not, so a test can hand in an open error as well.
  Error checkImage(const Result<SelfImage>& image, std::string_view key) {
    logger::install(logger::Level::Trace, std::make_unique<MemorySink>(&lines));
    Error err = validateSignatures(image, key);
    // The sink points at this fixture's lines, so it has to go before the fixture does.
    logger::uninstall();
    return err;
  }
};

TEST(SignatureCheckTest, VerifiedImageLogsEntryDebugAndExit) {
  SignedImage f;
  EXPECT_FALSE(f.check(f.signer.publicKeyBase64()));
  // The whole vector is compared: an extra, lost or reordered line fails the test too.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"trace: +sysValidateSignatures", "debug: Validating qv6-setup signature",
                                               "trace: -sysValidateSignatures"}));
}

TEST(SignatureCheckTest, FailuresAreLoggedBeforeTheExitTrace) {
  // The fields are functions because paths and keys are known only once a case's own fixture
  // exists.
  struct Case {
    const char* name;
    std::function<void(SignedImage&)> spoil;
    std::function<std::string(const SignedImage&)> key;
    std::function<std::vector<std::string>(const SignedImage&)> lines;
    std::function<std::string(const SignedImage&)> error;
  };
  auto goodKey = [](const SignedImage& f) { return f.signer.publicKeyBase64(); };
  // Serves twice: as the returned error, and as the tail of the logged line.
  auto missingSig = [](const SignedImage& f) { return "open " + f.exe + ".sig: no such file or directory"; };
  const Case cases[] = {
      {"altered program", [](SignedImage& f) { testing::writeFile(f.exe, "program bytes and payloaD"); }, goodKey,
       [](const SignedImage&) {
         // Only the last letter changed, so the length stays at 25 bytes and the digest alone
         // gives the change away.
         return std::vector<std::string>{"trace: +sysValidateSignatures", "debug: Validating qv6-setup signature",
                                         "error: Error validating qv6-setup signature: invalid signature",
                                         "trace: -sysValidateSignatures"};
       },
       [](const SignedImage&) { return std::string("invalid signature"); }},
      {"no signature file", [](SignedImage& f) { std::remove((f.exe + ".sig").c_str()); }, goodKey,
       [missingSig](const SignedImage& f) {
         return std::vector<std::string>{"trace: +sysValidateSignatures", "debug: Validating qv6-setup signature",
                                         "error: Error validating qv6-setup signature: " + missingSig(f),
                                         "trace: -sysValidateSignatures"};
       },
       missingSig},
      {"built-in key not base64", [](SignedImage&) {}, [](const SignedImage&) { return std::string("k*y="); },
       [](const SignedImage&) {
         // No debug line here: the key is decoded before it would be written. In "k*y=" the
         // character at index 1 is outside the alphabet, hence the 1 in the message.
         return std::vector<std::string>{"trace: +sysValidateSignatures",
                                         "error: Error instantiating verifier: illegal base64 data at input byte 1",
                                         "trace: -sysValidateSignatures"};
       },
       [](const SignedImage&) { return std::string("illegal base64 data at input byte 1"); }},
      // A fault: the exit trace comes first, then the recovered fault.
      {"built-in key of 31 bytes", [](SignedImage&) {},
       [](const SignedImage& f) { return testing::base64(f.signer.publicKey().substr(1)); },
       [](const SignedImage&) {
         // Without its first byte the key is still valid base64, so decoding succeeds and the
         // debug line appears; the length of 31 comes up only during verification.
         return std::vector<std::string>{"trace: +sysValidateSignatures", "debug: Validating qv6-setup signature",
                                         "trace: -sysValidateSignatures",
                                         "error: Recovered from panic: ed25519: bad public key length: 31"};
       },
       [](const SignedImage&) { return std::string("panic: ed25519: bad public key length: 31"); }},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps spoiled files and log lines from reaching the next one.
    SignedImage f;
    c.spoil(f);
    Error err = f.check(c.key(f));
    EXPECT_EQ(err.text(), c.error(f)) << c.name;
    EXPECT_EQ(f.lines, c.lines(f)) << c.name;
  }
}

TEST(SignatureCheckTest, ImageThatCannotBeOpenedFailsTheCheck) {
  SignedImage f;
  // The open has already failed when the check starts, yet the error is logged between its entry
  // and exit traces. The debug line names qv6-setup although the path ends in "gone", so that name
  // does not come from the path.
  Error err = f.checkImage(SelfImage::open(f.dir / "gone"), f.signer.publicKeyBase64());
  const std::string text = "open " + (f.dir / "gone") + ": no such file or directory";
  EXPECT_EQ(err.text(), text);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"trace: +sysValidateSignatures", "debug: Validating qv6-setup signature",
                                               "error: Error validating qv6-setup signature: " + text,
                                               "trace: -sysValidateSignatures"}));
}

TEST(SelfImageTest, ResolvesLinksToTheFileAndItsSignature) {
  ScopedTempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  testing::writeFile(dir / "real/qv6-setup", "image");
  // Relative targets count from the link's own folder: second leads to first, and first to
  // ../real/qv6-setup.
  fs::create_symlink("../real/qv6-setup", dir / "links/first");
  fs::create_symlink("first", dir / "links/second");
  // Canonical, as the temporary folder's own path may run through a link.
  const std::string real = fs::canonical(dir / "real/qv6-setup");

  auto image = SelfImage::open(dir / "links/second");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->path(), real);
  EXPECT_EQ(image->signaturePath(), real + ".sig");
  struct stat opened {};
  struct stat target {};
  ASSERT_EQ(::fstat(image->fd(), &opened), 0);
  ASSERT_EQ(::stat(real.c_str(), &target), 0);
  // The same inode shows that the descriptor holds the real file and not just that the path text
  // is right.
  EXPECT_EQ(opened.st_ino, target.st_ino);
  // Close-on-exec keeps the descriptor out of programs started later.
  EXPECT_NE(::fcntl(image->fd(), F_GETFD) & FD_CLOEXEC, 0);

  const auto& running = SelfImage::running();
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ(running->path(), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(&running, &SelfImage::running());  // opened once
}

// Run only as a child of the next test, inside a signed copy of this test
// program: reports which file the running image is and whether it verifies.
TEST(SelfImageProbe, DISABLED_ReportRunningImage) {
  const char* out = std::getenv("QV6_PROBE_OUT");
  const char* key = std::getenv("QV6_PROBE_KEY");
  // Without both variables the test fails before it writes anything, so the child's exit status
  // tells the parent.
  ASSERT_TRUE(out != nullptr && key != nullptr);
  const auto& image = SelfImage::running();
  ASSERT_TRUE(image) << image.error().text();
  Error err = validateSignatures(image, key);
  // A failed verification is written out as well and does not fail this test; the parent sees it
  // in the text.
  testing::writeFile(out, image->path() + "\n" + (err ? err.text() : "verified"));
}

// Started by a bare name found through PATH, via a symbolic link, from a
// folder that holds an unrelated file of that name: the running image is
// what is verified, and its signature is found beside the real file.
TEST(SelfImageTest, ProgramStartedThroughALinkInPathVerifiesItsRunningImage) {
  ScopedTempDir dir;
  for (const char* sub : {"real", "onpath", "elsewhere"}) fs::create_directories(dir / sub);
  const std::string copy = dir / "real/qv6-setup";
  // copy_file follows the link, so the copy holds the program's bytes.
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  TestSigner signer;
  // Signed once the copy is complete, since the digest covers the whole file.
  testing::writeFile(copy + ".sig", signer.signFileDigest(copy));
  // The link has another name than the file, and no signature lies beside it: looking next to the
  // link would find none.
  fs::create_symlink("../real/qv6-setup", dir / "onpath/qv6-probe");
  // These decoys lie in the child's working folder; resolving the bare name there instead of
  // through PATH would pick them up.
  testing::writeFile(dir / "elsewhere/qv6-probe", "not the program");
  testing::writeFile(dir / "elsewhere/qv6-probe.sig", "not a signature");

  const std::string out = dir / "probe.out";
  // exec replaces the shell, so the status is that of the test program itself.
  int status = testing::runProgram(
      {"/bin/sh", "-c",
       "exec qv6-probe --gtest_also_run_disabled_tests --gtest_filter=SelfImageProbe.DISABLED_ReportRunningImage"},
      {.cwd = dir / "elsewhere",
       .env = {"PATH=" + (dir / "onpath") + ":/usr/bin:/bin", "QV6_PROBE_OUT=" + out,
               "QV6_PROBE_KEY=" + signer.publicKeyBase64()},
       .stdinPath = {}});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(testing::readFile(out), fs::canonical(copy).string() + "\nverified");
}

}  // namespace
}  // namespace qv6
