/*
 * Pins the exact bytes of canonical JSON and of ECMAScript number text, mostly through tables of
 * input and expected output. Successful cases largely start from JSON text, which is parsed and
 * then encoded; failure cases build their values directly, since JSON text has no way to write NaN
 * or infinity. Number layout is also tested on its own through Envelope::ecmaScriptNumber.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/Security/envelope.h"

namespace tolvane {
namespace canonical_json_test {

using Json = json::Json;

// Starts from an empty buffer, so the result holds this value's text alone. An encoding error
// leaves as an exception and fails the calling test.
std::string canonical(const Json& value) {
  std::string out;
  Envelope::encode(value, out);
  return out;
}

// Parsing decodes escapes first, so an escaped U+0301 in the input reaches the encoder as real
// UTF-8 bytes.
std::string canonicalText(std::string_view text) { return canonical(json::parse(text)); }

// The rows sit on both sides of each layout change. 0.000001 is still written plainly while
// 0.0000001 becomes 1e-7, and 1e20 is plain while 1e21 takes an exponent. Four times 2^53 is
// exactly 36028797018963968, but its shortest round-trip digits are 3602879701896397, padded with
// one zero to keep the magnitude.
TEST(EcmaScriptNumberTest, WritesNumbersAsEcmaScriptDoes) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.5, "0.5"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.23e-18, "1.23e-18"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1767225600000, "1767225600000"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Around the branch points of the layout.
      {123.456, "123.456"},
      {-0.000123, "-0.000123"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.2345e21, "1.2345e+21"},
      {9007199254740992.0 * 4, "36028797018963970"},
      {-1e300, "-1e+300"},
      {1767225600000.5, "1767225600000.5"},
  };
  for (const auto& c : cases) {
    auto text = Envelope::ecmaScriptNumber(c.value);
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(EcmaScriptNumberTest, NonFiniteValuesHaveNoText) {
  EXPECT_FALSE(Envelope::ecmaScriptNumber(std::nan("")).has_value());
  EXPECT_FALSE(Envelope::ecmaScriptNumber(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(Envelope::ecmaScriptNumber(-std::numeric_limits<double>::infinity()).has_value());
}

// The expected order follows the first byte of each name: B (0x42), a (0x61), m (0x6D), z (0x7A),
// then the composed é, which starts with 0xC3.
TEST(CanonicalJsonTest, WorkedExampleIsByteExact) {
  std::string text =
      R"({ "z": [3, 0.50, -0, 1e21, 1E-7, 100.0], "a": "x/y\"\n", "B": true, "m": null, "e\u0301": {} })";
  EXPECT_EQ(canonicalText(text), "{\"B\":true,\"a\":\"x/y\\\"\\n\",\"m\":null,\"z\":[3,0.5,0,1e+21,1e-7,100],\"\xC3\xA9\":{}}");
}

// Integers are expected to round as doubles do: 18446744073709551615 becomes 2^64, whose shortest
// digits 18446744073709552 are padded with three zeros. In the astral row, UTF-8 compares F0 with
// EF and puts U+1F600 last, whereas UTF-16 would compare D83D with FF21 and put it first.
TEST(CanonicalJsonTest, ParsedTextIsWrittenCanonically) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"names_sort_by_code_point", R"({"a":1,"B":2,"_":3})", R"({"B":2,"_":3,"a":1})"},
      {"prefix_sorts_first", R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {"nested_objects_sorted", R"({"o":{"y":[{"d":1,"c":2}],"x":null}})", R"({"o":{"x":null,"y":[{"c":2,"d":1}]}})"},
      {"decomposed_name_sorts_as_composed", "{\"f\":1,\"e\\u0301\":2,\"z\":3}", "{\"f\":1,\"z\":3,\"\xC3\xA9\":2}"},
      // Code-point order, not UTF-16 order: U+1F600 after U+FF21.
      {"astral_after_bmp_private_area", "{\"\\ud83d\\ude00\":1,\"\\uff21\":2}",
       "{\"\xEF\xBC\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"solidus_unescaped", R"(["a\/b"])", R"(["a/b"])"},
      {"backslash_then_solidus", R"(["\\\/"])", R"(["\\/"])"},
      {"short_escapes", R"(["\b\t\n\f\r\"\\"])", R"(["\b\t\n\f\r\"\\"])"},
      {"other_controls_as_u00xx", R"(["\u0007\u001f\u0000\u000b"])", R"(["\u0007\u001f\u0000\u000b"])"},
      {"del_and_line_separator_unescaped", "[\"\\u007f\\u2028\\u2029\"]", "[\"\x7F\xE2\x80\xA8\xE2\x80\xA9\"]"},
      {"string_values_normalised", "[\"e\\u0301\"]", "[\"\xC3\xA9\"]"},
      {"true_is_not_one", R"([true,false,1,1.0,0,-0,-0.0])", R"([true,false,1,1,0,0,0])"},
      {"large_integer_rounds_to_double", "[9007199254740993]", "[9007199254740992]"},
      {"large_unsigned", "[18446744073709551615]", "[18446744073709552000]"},
      {"integer_beyond_1e21", "[100000000000000000000000]", "[1e+23]"},
      {"empties", R"({"a":[],"b":{},"c":""})", R"({"a":[],"b":{},"c":""})"},
      {"null_member_kept", R"({"n":null})", R"({"n":null})"},
      {"whitespace_removed", " [ 1 , { \"a\" : \"b c\" } ] ", R"([1,{"a":"b c"}])"},
      {"scalars", "\"text\"", "\"text\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalText(c.input), c.expected) << c.name;
  }
}

// Each case must throw its own kind; an encoding that succeeds is reported together with the text
// it produced.
TEST(CanonicalJsonTest, FailuresAreTyped) {
  struct Case {
    const char* name;
    Json value;
    Envelope::CanonicalJSONError::Kind kind;
  };
  // The two keys differ as bytes (C3 A9 against 65 CC 81), so the object holds both. They become
  // equal only once the encoder has normalised them.
  Json duplicate = Json::object();
  duplicate["\xC3\xA9"] = 1;
  duplicate["e\xCC\x81"] = 2;
  // The byte FF never occurs in UTF-8, and C0 AF is an overlong form of the solidus, which UTF-8
  // forbids. One tests a value and the other a member name.
  const Case cases[] = {
      {"nan", Json::array({1, std::nan("")}), Envelope::CanonicalJSONError::Kind::nonFiniteNumber},
      {"infinity_in_object", Json{{"x", std::numeric_limits<double>::infinity()}},
       Envelope::CanonicalJSONError::Kind::nonFiniteNumber},
      {"invalid_utf8_value", Json::array({std::string("a\xFF")}), Envelope::CanonicalJSONError::Kind::invalidString},
      {"invalid_utf8_name", Json{{std::string("\xC0\xAF"), 1}}, Envelope::CanonicalJSONError::Kind::invalidString},
      {"names_equal_after_nfc", duplicate, Envelope::CanonicalJSONError::Kind::duplicateName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    try {
      Envelope::encode(c.value, out);
      ADD_FAILURE() << "encoded as " << out;
    } catch (const Envelope::CanonicalJSONError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

// Guards against an encoder that clears or overwrites the buffer instead of adding to it.
TEST(CanonicalJsonTest, EncodeAppendsToTheCallersBuffer) {
  std::string out = "prefix:";
  Envelope::encode(Json{{"b", 1}, {"a", 2}}, out);
  EXPECT_EQ(out, "prefix:{\"a\":2,\"b\":1}");
}

TEST(CanonicalJsonTest, EncodeStringQuotesAndNormalises) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The explicit length of 5 keeps the embedded NUL; built from the literal alone, the string
  // would end after "nul". The byte 0x1f is the highest control value that is escaped.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a/b\\/c", "\"a/b\\\\/c\""},
      {"e\xCC\x81", "\"\xC3\xA9\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    Envelope::encodeString(c.input, out);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace canonical_json_test
}  // namespace tolvane
