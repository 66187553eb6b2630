/*
 * Checks that strings of arbitrary bytes survive being written as JSON and read back, though JSON
 * text must be valid UTF-8. encodeBytes and decodeBytes are tested directly, then through dumpJson
 * and parseJson; the other tests fix the one-line layout and the error texts.
 */
#include "files/json_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qv6 {
namespace {

// Bytes that must come back exactly, whatever they are.
TEST(JsonText, AnyBytesRoundTripThroughValidJson) {
  const std::string cases[] = {
      "plain ASCII \"quoted\" \\ \n\t",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // valid UTF-8: written unchanged
      "caf\xe9.txt",                                // Latin-1 file name
      std::string("\x80\xbf\xc0\xaf\xed\xa0\x80\xf5\xff", 9),  // continuation, overlong, surrogate, out of range
      "cut \xe2\x82",                                          // truncated sequence
      "\xf4\x8f\xbe\x80 \xf4\x8f\xbf\xbf",  // the range that stands for bytes, as real characters
      std::string("nul\0inside", 10),
  };
  for (const std::string& bytes : cases) {
    const std::string encoded = encodeBytes(bytes);
    EXPECT_TRUE(isValidUtf8(encoded)) << bytes;
    EXPECT_EQ(decodeBytes(encoded), bytes);
    // Valid UTF-8 stays unchanged unless it holds the lead bytes f4 8f: characters of the range
    // that stands for raw bytes must be encoded themselves, or decoding would confuse the two.
    if (isValidUtf8(bytes) && bytes.find("\xf4\x8f") == std::string::npos) {
      EXPECT_EQ(encoded, bytes);
    }

    // The bytes serve as a value, a list element and a key, since each must come back.
    Json doc = {{"name", bytes}, {"list", {bytes}}, {bytes, 1}};
    const std::string text = dumpJson(doc, 2);
    EXPECT_TRUE(isValidUtf8(text));
    auto back = parseJson(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)["name"], bytes);
    EXPECT_EQ((*back)["list"][0], bytes);
    EXPECT_TRUE(back->contains(bytes));
  }
}

TEST(JsonText, OneLineHasSpacesOutsideStringsOnly) {
  const Json doc = {{"kind", "a, b: \"c\""}, {"list", {1, 2}}};
  EXPECT_EQ(dumpJsonLine(doc), R"({"kind": "a, b: \"c\"", "list": [1, 2]})");
}

TEST(JsonText, ReadsTextWrittenWithRawBytes) {
  auto doc = parseJson("{\"entries\": [\"data/caf\xe9.txt\"]}");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ((*doc)["entries"][0], "data/caf\xe9.txt");
}

// Offsets count from zero: the cut text is 23 bytes long and stops at 23, and the stray x follows
// eight bytes, so it is at 8.
TEST(JsonText, ParseErrorsSayWhereTheTextStops) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty file"},
      {" \n", "blank file"},
      {"{\"format\": 1, \"run\": nu", "unexpected end of JSON at offset 23"},
      {"{\"a\": 1}x", "at offset 8"},
      {"{\"a\": tru}", "at offset 9"},
  };
  for (const auto& c : cases) {
    auto doc = parseJson(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_TRUE(doc.error().text().ends_with(c.error)) << doc.error().text();
  }
}

}  // namespace
}  // namespace qv6
