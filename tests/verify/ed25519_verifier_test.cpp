/*
 * Checks base64 decoding, the SHA-512 of a file, and VerifyFile on a program with its signature
 * beside it, using keys that TestSigner makes. Apart from the Ed25519ph test, the verification
 * tests start from a SignedFile that verifies, spoil it on disk and compare the exact error text.
 * A default Error, which has empty text and is false in a condition, stands for success. isFault
 * tells a public key of the wrong length from an ordinary refusal, so some tests check the kind of
 * error as well as its text.
 */
#include "verify/ed25519_verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"
#include "support/test_signer.h"

namespace qv6::verify {
namespace {

using testing::ScopedTempDir;
using testing::TestSigner;

TEST(Base64Test, DecodesStandardPaddedText) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: an error
    const char* error;
  };
  // The errors give the offset of the offending character, counted from 0: the newline in "Zm9v\n"
  // is at 4. "Zg" has no such character, only missing padding, and its offset is its length, 2.
  const Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9vYmFy", "foobar", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"Zm9v=", nullptr, "illegal base64 data at input byte 4"},     // padding after a full quantum
      {"Zg=x", nullptr, "illegal base64 data at input byte 2"},      // '=' must be doubled here
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},  // data after the padding
      {"Zm 9v", nullptr, "illegal base64 data at input byte 2"},
      {"Zm9v\n", nullptr, "illegal base64 data at input byte 4"},
      {"Zm-_", nullptr, "illegal base64 data at input byte 2"},  // the URL alphabet is not standard
      {"Zg", nullptr, "illegal base64 data at input byte 2"},    // padding is required
      {"Zg=", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBase64(c.text);
    if (c.bytes != nullptr) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
      // The comparison with a C string stops at the first zero byte, so a case whose decoded bytes
      // hold a zero would need a std::string instead.
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().text(), c.error) << c.text;
    }
  }
}

TEST(FileSha512Test, DigestsTheWholeFileAndNamesAnOpenFailure) {
  ScopedTempDir dir;
  testing::writeFile(dir / "abc", "abc");
  auto digest = FileSHA512(dir / "abc");
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(testing::hex(std::string(digest->begin(), digest->end())),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");

  // Larger than one read, so that chunks are joined in order.
  std::string big(600 * 1024 + 7, '\0');
  // i * 31 alone would repeat every 256 bytes; i / 4096 shifts the pattern by one in each
  // 4096-byte block, so byte 0 is 0 and byte 4096 is 1. Swapped or repeated chunks therefore
  // change the digest, and the odd 7 bytes leave a short last read.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  testing::writeFile(dir / "big", big);
  auto bigDigest = FileSHA512(dir / "big");
  ASSERT_TRUE(bigDigest);
  // The expected value comes from one EVP_Digest call over the whole text in memory, so it does
  // not depend on how the file is split into reads.
  EXPECT_EQ(std::string(bigDigest->begin(), bigDigest->end()), testing::sha512(big));

  auto missing = FileSHA512(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "SHA-512 of " + (dir / "missing") + " with error: open " + (dir / "missing") +
                                        ": no such file or directory");
  // Beside the text, the error must keep the underlying cause and its errno, so that callers need
  // not parse the message.
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

// A signed file and its signature beside it, made the way a release makes
// them, then spoiled in one way per case.
struct SignedFile {
  // The order of the members matters: path and sigPath are built from dir, and the constructor
  // body needs all of them, because the signature is made from the file just written.
  ScopedTempDir dir;
  TestSigner signer;
  std::string content = std::string(100 * 1024, 'x') + "payload";
  std::string path = dir / "qv6-setup";
  std::string sigPath = dir / "qv6-setup.sig";

  SignedFile() {
    testing::writeFile(path, content);
    testing::writeFile(sigPath, signer.signFileDigest(path));
  }
  // An unusable key and a refused signature come back through the same return value, so a test
  // that must tell them apart looks at the text or at isFault.
  Error verify(const std::string& key) const {
    auto verifier = NewEd25519Verifier(key);
    if (!verifier) return verifier.error();
    return (*verifier)->VerifyFile(path, sigPath);
  }
};

TEST(VerifyFileTest, OnlyThePureSignatureOfTheDigestVerifies) {
  struct Case {
    const char* name;
    std::function<void(SignedFile&)> spoil;
    // This is a function because the expected text can hold the temporary path, which is known
    // only once the case has its own SignedFile.
    std::function<std::string(const SignedFile&)> error;  // empty text: verifies
  };
  auto invalid = [](const SignedFile&) { return std::string("invalid signature"); };
  const Case cases[] = {
      {"valid", [](SignedFile&) {}, [](const SignedFile&) { return std::string(); }},
      {"flipped byte at the start",
       [](SignedFile& f) {
         // The length stays the same, so only the changed content can cause the refusal.
         f.content[0] ^= 1;
         testing::writeFile(f.path, f.content);
       },
       invalid},
      {"flipped byte at the end",
       [](SignedFile& f) {
         f.content.back() ^= 0x80;
         testing::writeFile(f.path, f.content);
       },
       invalid},
      {"no signature file", [](SignedFile& f) { std::remove(f.sigPath.c_str()); },
       [](const SignedFile& f) { return "open " + f.sigPath + ": no such file or directory"; }},
      {"63 bytes", [](SignedFile& f) { testing::writeFile(f.sigPath, testing::readFile(f.sigPath).substr(0, 63)); },
       invalid},
      {"65 bytes", [](SignedFile& f) { testing::writeFile(f.sigPath, testing::readFile(f.sigPath) + "\n"); }, invalid},
      {"hex text", [](SignedFile& f) { testing::writeFile(f.sigPath, testing::hex(testing::readFile(f.sigPath))); },
       invalid},
      {"base64 text",
       [](SignedFile& f) { testing::writeFile(f.sigPath, testing::base64(testing::readFile(f.sigPath))); }, invalid},
      {"signature over the raw bytes", [](SignedFile& f) { testing::writeFile(f.sigPath, f.signer.sign(f.content)); },
       invalid},
      {"signature of another key",
       [](SignedFile& f) { testing::writeFile(f.sigPath, TestSigner().signFileDigest(f.path)); }, invalid},
      {"a FIFO as signature file",  // must not wait for a writer
       [](SignedFile& f) {
         // mkfifo fails on an existing name, so the signature has to go first. A failed ASSERT
         // inside the lambda returns from the lambda only, and the case would still run on.
         std::remove(f.sigPath.c_str());
         ASSERT_EQ(::mkfifo(f.sigPath.c_str(), 0600), 0);
       },
       invalid},
      {"signed file missing", [](SignedFile& f) { std::remove(f.path.c_str()); },
       [](const SignedFile& f) {
         return "SHA-512 of " + f.path + " with error: open " + f.path + ": no such file or directory";
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a new folder and key, so damage from one case cannot reach the next.
    SignedFile f;
    c.spoil(f);
    Error err = f.verify(f.signer.publicKeyBase64());
    EXPECT_EQ(err.text(), c.error(f)) << c.name;
    EXPECT_FALSE(isFault(err)) << c.name;
  }
}

// Every single-bit change of a valid signature is refused, and so is a
// change anywhere in the signed file.
TEST(VerifyFileTest, EveryFlippedBitOfTheSignatureIsRefused) {
  SignedFile f;
  auto verifier = NewEd25519Verifier(f.signer.publicKeyBase64());
  ASSERT_TRUE(verifier);
  const std::string good = testing::readFile(f.sigPath);
  ASSERT_EQ(good.size(), kSignatureSize);
  // ASSERT_FALSE on an Error means that there is none: the untouched pair has to verify, or the
  // refusals below would prove nothing.
  ASSERT_FALSE((*verifier)->VerifyFile(f.path, f.sigPath));
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string spoiled = good;
    // Bit 10, for example, is in byte 10 / 8 = 1 with the mask 1 << 2 = 4. The 64 bytes give 512
    // rounds, each starting from the good signature.
    spoiled[bit / 8] = static_cast<char>(spoiled[bit / 8] ^ (1 << (bit % 8)));
    testing::writeFile(f.sigPath, spoiled);
    EXPECT_EQ((*verifier)->VerifyFile(f.path, f.sigPath).text(), "invalid signature") << "bit " << bit;
  }
  // The loop leaves a spoiled signature behind. With the good one back, a refusal below can come
  // only from the changed file.
  testing::writeFile(f.sigPath, good);
  // The content has 102400 + 7 bytes, so the offsets tried are 0, 51203 and 102406.
  for (std::size_t at : {std::size_t{0}, f.content.size() / 2, f.content.size() - 1}) {
    std::string spoiled = f.content;
    spoiled[at] = static_cast<char>(spoiled[at] ^ 0x01);
    testing::writeFile(f.path, spoiled);
    EXPECT_EQ((*verifier)->VerifyFile(f.path, f.sigPath).text(), "invalid signature") << "byte " << at;
  }
}

// Anything but a regular file of exactly 64 bytes is "invalid signature",
// read without waiting.
TEST(VerifyFileTest, OnlyA64ByteRegularFileIsASignature) {
  SignedFile f;
  auto verifier = NewEd25519Verifier(f.signer.publicKeyBase64());
  ASSERT_TRUE(verifier);
  const std::string good = testing::readFile(f.sigPath);
  // The long cases begin with the valid signature, so reading 64 bytes without checking the length
  // would accept them. /dev/zero has no end, so reading it whole would not finish.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"0 bytes", [&] { testing::writeFile(f.sigPath, ""); }},
      {"63 bytes", [&] { testing::writeFile(f.sigPath, good.substr(0, 63)); }},
      {"65 bytes", [&] { testing::writeFile(f.sigPath, good + good.substr(0, 1)); }},
      {"a megabyte starting with the signature", [&] { testing::writeFile(f.sigPath, good + std::string(1 << 20, 0)); }},
      {"a folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(f.sigPath)); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(f.sigPath.c_str(), 0600), 0); }},
      {"a link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", f.sigPath.c_str()), 0); }},
  };
  for (const auto& [name, arrange] : cases) {
    // Clears whatever the previous case left, since creating a folder, FIFO or link needs a free
    // name and writing to a leftover FIFO would block. For a link, remove_all deletes the link and
    // not its target.
    std::filesystem::remove_all(f.sigPath);
    arrange();
    EXPECT_EQ((*verifier)->VerifyFile(f.path, f.sigPath).text(), "invalid signature") << name;
  }
}

TEST(VerifyFileTest, WrongKeysFailAndAKeyOfTheWrongLengthIsAFault) {
  SignedFile f;
  EXPECT_EQ(f.verify(TestSigner().publicKeyBase64()).text(), "invalid signature");
  // 32 bytes that are not a point of the curve.
  EXPECT_EQ(f.verify(testing::base64(std::string(31, '\xff') + '\x7f')).text(), "invalid signature");

  // The base64 itself is well-formed here; only the decoded length, 31 instead of 32, is wrong.
  Error shortKey = f.verify(testing::base64(f.signer.publicKey().substr(0, 31)));
  EXPECT_EQ(shortKey.text(), "ed25519: bad public key length: 31");
  EXPECT_TRUE(isFault(shortKey));
  // The fault wins over a signature file of the wrong length.
  testing::writeFile(f.sigPath, "short");
  // The added character makes 33 bytes, so a key that is too long is a fault just like one that is
  // too short.
  EXPECT_TRUE(isFault(f.verify(testing::base64(f.signer.publicKey() + "!"))));
  EXPECT_FALSE(isFault(Error("invalid signature")));
  EXPECT_FALSE(isFault(Error()));

  auto badText = NewEd25519Verifier("not base64!");
  ASSERT_FALSE(badText);
  // Offsets 0 to 2 are the letters of "not", and the space at 3 is the first character outside the
  // alphabet.
  EXPECT_EQ(badText.error().text(), "illegal base64 data at input byte 3");
}

// RFC 8032, section 7.3, "TEST abc": an Ed25519ph signature of the message
// "abc", whose pre-hash is exactly the SHA-512 digest that the program signs
// for a file holding "abc". Only the pure signature of that digest verifies.
TEST(VerifyFileTest, AnEd25519phSignatureOfTheSameDigestDoesNotVerify) {
  std::array<std::uint8_t, 32> privateKey{};
  const std::string secret = testing::unhex("833536428a98040dbef1fa00c60dfccac0b6d05da66217b5d9444327b5023ecd");
  std::copy(secret.begin(), secret.end(), privateKey.begin());
  TestSigner rfcKey(privateKey);
  // Confirms that the private key was read correctly. With a wrong key the Ed25519ph signature
  // would be refused for an unrelated reason.
  ASSERT_EQ(testing::hex(rfcKey.publicKey()), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  const std::string ed25519ph = testing::unhex(
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");

  ScopedTempDir dir;
  testing::writeFile(dir / "abc", "abc");
  auto verifier = NewEd25519Verifier(rfcKey.publicKeyBase64());
  ASSERT_TRUE(verifier);
  testing::writeFile(dir / "abc.sig", ed25519ph);
  EXPECT_EQ((*verifier)->VerifyFile(dir / "abc", dir / "abc.sig").text(), "invalid signature");
  // The counterpart with the same key and file: since this signature verifies, the refusal above
  // is due to the kind of signature alone.
  testing::writeFile(dir / "abc.sig", rfcKey.signFileDigest(dir / "abc"));
  EXPECT_FALSE((*verifier)->VerifyFile(dir / "abc", dir / "abc.sig"));
}

}  // namespace
}  // namespace qv6::verify
