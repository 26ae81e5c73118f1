/*
 * Pins the exact text of an encoded settings document and checks that decoding restores each value
 * with its kind. Both checks share sample(), so a kind added there is covered by each. The golden
 * text catches a format change that alters encoder and decoder alike, which a round trip alone
 * would miss.
 */
#include "platform/defaults/defaults_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tolvane::defaults {
namespace {

using namespace std::chrono;

// "b" and "c" hold the same number in two kinds, and "i" is the one-key "$" dictionary that needs
// a wrapper.
Dictionary sample() {
  return Dictionary{
      {"a", true},
      {"b", 2},
      {"c", 2.0},
      {"d", "x"},
      {"e", Bytes{0, 1, 2}},
      {"f", Date(seconds(1767225600) + milliseconds(500))},
      {"g", Array{1, "y"}},
      {"h", Dictionary{{"k", 1}}},
      {"i", Dictionary{{"$k", 1}}},
  };
}

TEST(EncodeDocumentTest, Golden) {
  EXPECT_EQ(encodeDocument(sample()),
            R"({"a":true,"b":2,"c":2.0,"d":"x","e":{"$data":"AAEC"},"f":{"$date":1767225600.5},"g":[1,"y"],)"
            R"("h":{"k":1},"i":{"$dict":{"$k":1}}})");
}

TEST(EncodeDocumentTest, RefusesNonFiniteNumbers) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(encodeDocument(Dictionary{{"x", bad}}), std::invalid_argument);
  }
}

TEST(DecodeDocumentTest, RoundTripKeepsEveryKind) {
  const Dictionary values = sample();
  const Dictionary decoded = decodeDocument(encodeDocument(values));
  EXPECT_EQ(decoded, values);
  EXPECT_TRUE(decoded.at("c").is<double>());  // 2.0 stays a floating-point number
  EXPECT_TRUE(decoded.at("b").is<std::int64_t>());
  EXPECT_TRUE(decoded.at("f").is<Date>());  // a date never turns into a number
}

TEST(DecodeDocumentTest, DatesKeepMicroseconds) {
  // Near this date neighbouring doubles lie about 0.24 microseconds apart, so the fraction is not
  // stored exactly but rounding recovers it.
  const Date date(seconds(1767225600) + microseconds(123457));
  EXPECT_EQ(*decodeDocument(encodeDocument({{"d", date}})).at("d").get<Date>(), date);
}

TEST(DecodeDocumentTest, RefusesDamagedDocuments) {
  const char* cases[] = {
      "",                             // empty file
      "[1,2]",                        // not an object
      R"({"a":null})",                // null value
      R"({"a":1,"a":2})",             // duplicate key
      R"({"a":{"$data":"A=B="}})",    // not base64
      R"({"a":{"$date":"today"}})",   // date that is no number
      R"({"a":{"$secret":"x"}})",     // unknown kind
      R"({"a":1)",                    // cut short
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Any exception type passes, since some texts fail in the parser and others in the decoder.
    EXPECT_ANY_THROW(decodeDocument(text));
  }
}

}  // namespace
}  // namespace tolvane::defaults
