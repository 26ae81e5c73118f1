#include "platform/json/base64.h"

#include <gtest/gtest.h>

namespace tolvane::json {
namespace {

std::string text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<rejected>");
}

// RFC 4648 section 10 test vectors.
struct Vector {
  std::string_view plain, standard, url;
};
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64Test, EncodesAndDecodesRfcVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64Encode(v.plain), v.standard);
    EXPECT_EQ(text(base64Decode(v.standard)), v.plain);
    EXPECT_EQ(base64UrlEncode(v.plain), v.url);
    EXPECT_EQ(text(base64UrlDecode(v.url)), v.plain);
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF, 0xFE};
  EXPECT_EQ(base64Encode(bytes), "+/+//g==");
  EXPECT_EQ(base64UrlEncode(bytes), "-_-__g");
  EXPECT_EQ(base64Decode("+/+//g=="), bytes);
  EXPECT_EQ(base64UrlDecode("-_-__g"), bytes);
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << "length " << i;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << "length " << i;
    bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

TEST(Base64Test, StandardDecoderRejectsNonCanonicalInput) {
  struct Case {
    std::string_view input, why;
  };
  const Case cases[] = {
      {"Zg", "padding missing"},
      {"Zg=", "padding incomplete"},
      {"Zm8", "padding missing"},
      {"Zg===", "padding too long"},
      {"Zm9v====", "whole padding group"},
      {"====", "padding only"},
      {"=", "padding only"},
      {"Z===", "one symbol in the last group"},
      {"Zg==Zg==", "padding in the middle"},
      {"Zm=v", "padding inside a group"},
      {"Zh==", "non-zero trailing bits after one byte"},
      {"Zm9=", "non-zero trailing bits after two bytes"},
      {"Zm9v\n", "newline"},
      {"Zm 9v", "space"},
      {" Zm9v", "leading space"},
      {"Zm9v\r\nYmFy", "line break"},
      {"Zm9-", "url alphabet in standard"},
      {"Zm9_", "url alphabet in standard"},
      {"Zm9*", "outside both alphabets"},
      {std::string_view("Zm\0v", 4), "NUL"},
      {"Zm9\xC3", "non-ASCII"},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64Decode(c.input)) << c.why << ": " << c.input;
}

TEST(Base64Test, UrlDecoderRejectsNonCanonicalInput) {
  struct Case {
    std::string_view input, why;
  };
  const Case cases[] = {
      {"Zg==", "padding present"},
      {"Zm8=", "padding present"},
      {"Z", "one symbol in the last group"},
      {"Zm9vY", "one symbol in the last group"},
      {"Zh", "non-zero trailing bits after one byte"},
      {"Zm9", "non-zero trailing bits after two bytes"},
      {"Zm9v ", "space"},
      {"Zm9v\n", "newline"},
      {"Zm9+", "standard alphabet in url"},
      {"Zm9/", "standard alphabet in url"},
      {"Zm9.", "outside both alphabets"},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64UrlDecode(c.input)) << c.why << ": " << c.input;
}

}  // namespace
}  // namespace tolvane::json
