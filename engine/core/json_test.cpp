/*
 * Checks the JSON reader and the accessors of the parsed value through their public entry points.
 * Most tests walk a table that pairs an input text with an exact error message, number or byte
 * string, so a new case is one more row. Failures go through error_of, which turns a failing call
 * into a message that can be compared whole. The wording of errors is thus part of the tested
 * behaviour, and changing a message in the parser means changing it here.
 */
#include "engine/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

std::string parse_error(std::string_view text) {
  return error_of([&] { Json::parse(text); });
}

// The same bad text can fail differently by position. After a top-level value the document must
// end, so truex reports trailing characters, while inside an array the reader wants a closing
// bracket after true.
TEST(JsonParseTest, RejectsMalformedDocumentsWithExactMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "nerrin: json: unexpected end of input"},
      {" \t\r\n", "nerrin: json: unexpected end of input"},
      {"[1,]", "nerrin: json: invalid value"},
      {"[1 2]", "nerrin: json: expected ']'"},
      {"{\"a\" 1}", "nerrin: json: expected ':'"},
      {"{1:2}", "nerrin: json: expected '\"'"},
      {"{\"a\":1 \"b\":2}", "nerrin: json: expected '}'"},
      {"[1", "nerrin: json: unexpected end of input"},
      {"nan", "nerrin: json: invalid value"},
      {"inf", "nerrin: json: invalid value"},
      {"]", "nerrin: json: invalid value"},
      {"\xEF\xBB\xBF{}", "nerrin: json: invalid value"},
      {"truex", "nerrin: json: trailing characters"},
      {"[truex]", "nerrin: json: expected ']'"},
      {"1 2", "nerrin: json: trailing characters"},
      {"\"abc", "nerrin: json: unterminated string"},
      {"\"abc\\", "nerrin: json: unterminated escape"},
      {"\"\\x\"", "json: invalid escape"},
      {"\"\\u12\"", "nerrin: json: truncated \\u escape"},
      {"\"\\u12", "nerrin: json: truncated \\u escape"},
      {"\"\\u12G4\"", "json: invalid \\u escape"},
      {"\"\\uD83D\\u0041\"", "nerrin: json: invalid surrogate pair"},
      {"-", "nerrin: json: invalid number '-'"},
      {"+", "nerrin: json: invalid number '+'"},
      {"1-2", "nerrin: json: invalid number '1-2'"},
      {"1e", "nerrin: json: invalid number '1e'"},
      {"--1", "nerrin: json: invalid number '--1'"},
      {"+-1", "nerrin: json: invalid number '+-1'"},
      {"++1", "nerrin: json: invalid number '++1'"},
      {"1e5e5", "nerrin: json: invalid number '1e5e5'"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

// Covers forms beyond standard JSON, such as leading zeros and a bare point on either side, and
// values outside the range of a double, which become infinity or zero instead of failing.
TEST(JsonParseTest, AcceptsNumberForms) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {" \n 42 \n", 42},     {"+5", 5},        {"007", 7},          {"1.", 1},
      {".5", 0.5},           {"-.5", -0.5},    {"1e+2", 100},       {"2E-1", 0.2},
      {"-0", -0.0},          {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0},         {"4.9e-324", 4.9e-324},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"+Infinity", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      // Exponents at the edge of a 64-bit integer, beside a mantissa that
      // moves the point: the reader must not overflow adding them.
      {"10e9223372036854775807", std::numeric_limits<double>::infinity()},
      {"-75e9223372036854775807", -std::numeric_limits<double>::infinity()},
      {"0.001e-9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    Json v = Json::parse(c.text);
    EXPECT_EQ(v.kind, Json::Kind::Number) << c.text;
    EXPECT_EQ(v.number, c.value) << c.text;
    // Equality treats 0.0 and -0.0 as the same, so the sign bit needs its own check for the -0 row
    // to mean anything.
    EXPECT_EQ(std::signbit(v.number), std::signbit(c.value)) << c.text;
  }
  // NaN is unequal to itself and would fail the table's equality check, so it is tested apart.
  Json nan = Json::parse("NaN");
  EXPECT_EQ(nan.kind, Json::Kind::Number);
  EXPECT_TRUE(std::isnan(nan.number));
}

TEST(JsonParseTest, ReadsLiteralsContainersAndKeyOrder) {
  Json v = Json::parse(R"({"b": [true, false, null], "a": {"x": "y"}, "c": 1.5})");
  ASSERT_EQ(v.kind, Json::Kind::Object);
  // The document lists b, a, c; walking the map must give abc, since members are sorted by key.
  std::string order;
  for (const auto& [key, member] : v.as_object()) order += key;
  EXPECT_EQ(order, "abc");
  const auto& list = v.at("b").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].as_bool());
  EXPECT_FALSE(list[1].as_bool());
  EXPECT_EQ(list[2].kind, Json::Kind::Null);
  EXPECT_EQ(v.at("a").at("x").as_string(), "y");
  EXPECT_EQ(Json::parse("[]").as_array().size(), 0u);
  EXPECT_EQ(Json::parse("{ }").as_object().size(), 0u);
}

// Storing a member must overwrite: a plain map insert would keep the first value, 1, and still
// pass the size check.
TEST(JsonParseTest, LaterDuplicateKeyReplacesEarlier) {
  Json v = Json::parse(R"({"a": 1, "a": 2})");
  ASSERT_EQ(v.object.size(), 1u);
  EXPECT_EQ(v.at("a").number, 2);
}

// Tests both sides of the limit. The brackets are balanced in both inputs, so depth is the sole
// reason for the second to fail.
TEST(JsonParseTest, NestingLimitIs256Levels) {
  EXPECT_NO_THROW(Json::parse(std::string(256, '[') + std::string(256, ']')));
  EXPECT_EQ(parse_error(std::string(257, '[') + std::string(257, ']')), "nerrin: json: nesting too deep");
}

// A surrogate pair joins into one code point: D83D and DE00 give 10000 + 3D * 400 + 200 = 1F600 in
// hex, four bytes in UTF-8. A lone surrogate is kept as three bytes, and raw control characters or
// bytes that are not UTF-8 pass through unchanged.
TEST(JsonParseTest, DecodesStringEscapes) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D")", "\xED\xA0\xBD"},
      {R"("\uD83Dx")", "\xED\xA0\xBDx"},
      {R"("\uDE00")", "\xED\xB8\x80"},
      {"\"a\tb\nc\"", "a\tb\nc"},
      {"\"\xFF\xFE\"", "\xFF\xFE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json::parse(c.text).as_string(), c.bytes) << c.text;
}

// as_int reports a missing number, not a missing integer, when the kind is wrong. On an array, at
// gives the same missing key message as on an object without the key, while find returns null.
TEST(JsonAccessTest, KindMismatchesFailWithExactMessages) {
  Json text = Json::parse("\"s\"");
  Json number = Json::parse("1");
  EXPECT_EQ(error_of([&] { text.as_bool(); }), "nerrin: json: expected bool");
  EXPECT_EQ(error_of([&] { text.as_number(); }), "nerrin: json: expected number");
  EXPECT_EQ(error_of([&] { text.as_int(); }), "nerrin: json: expected number");
  EXPECT_EQ(error_of([&] { number.as_string(); }), "nerrin: json: expected string");
  EXPECT_EQ(error_of([&] { number.as_array(); }), "nerrin: json: expected array");
  EXPECT_EQ(error_of([&] { number.as_object(); }), "nerrin: json: expected object");
  EXPECT_EQ(error_of([&] { Json::parse("{}").at("k"); }), "nerrin: json: missing key 'k'");
  EXPECT_EQ(error_of([&] { Json::parse("[1]").at("k"); }), "nerrin: json: missing key 'k'");
  EXPECT_EQ(Json::parse("[1]").find("k"), nullptr);
}

TEST(JsonAccessTest, AsIntTruncatesSaturatesAndRefusesFractions) {
  EXPECT_EQ(Json::parse("3.0").as_int(), 3);
  EXPECT_EQ(Json::parse("-7").as_int(), -7);
  EXPECT_EQ(Json::parse("1e300").as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Json::parse("-1e300").as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Json::parse("Infinity").as_int(), std::numeric_limits<std::int64_t>::max());
  // This is 2^63, one above the largest 64-bit integer and exact as a double, so it catches a
  // range check that lets the limit itself through to the cast.
  EXPECT_EQ(Json::parse("9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(error_of([] { Json::parse("3.5").as_int(); }), "nerrin: json: expected integer");
  EXPECT_EQ(error_of([] { Json::parse("NaN").as_int(); }), "nerrin: json: expected integer");
}

TEST(JsonAccessTest, FallbackAccessorsTreatWrongKindsAsAbsent) {
  Json v = Json::parse(R"({"s": "text", "n": 2.5, "i": 4, "z": null, "o": {}})");
  EXPECT_EQ(v.int_or("s", 7), 7);
  EXPECT_EQ(v.int_or("missing", 7), 7);
  EXPECT_EQ(v.int_or("i", 7), 4);
  // The member is a number, so the fallback does not apply; its fraction then makes the integer
  // conversion fail.
  EXPECT_EQ(error_of([&] { v.int_or("n", 7); }), "nerrin: json: expected integer");
  EXPECT_EQ(v.number_or("n", 1), 2.5);
  EXPECT_EQ(v.number_or("z", 1), 1);
  EXPECT_EQ(v.number_or("o", 1), 1);
  EXPECT_EQ(v.string_or("s", "d"), "text");
  EXPECT_EQ(v.string_or("i", "d"), "d");
  Json array = Json::parse("[1]");
  EXPECT_EQ(array.int_or("i", 9), 9);
  EXPECT_EQ(array.string_or("s", "d"), "d");
}

// Values that look true, the number 1 and the string "true", must not switch a flag on, and a
// value that is not an object yields false instead of failing.
TEST(JsonFlagTest, TrueOnlyForLiteralTrue) {
  Json v = Json::parse(R"({"t": true, "f": false, "one": 1, "s": "true", "z": null})");
  EXPECT_TRUE(flag(v, "t"));
  for (const char* key : {"f", "one", "s", "z", "missing"}) EXPECT_FALSE(flag(v, key)) << key;
  EXPECT_FALSE(flag(Json::parse("[true]"), "t"));
}

TEST(JsonValueTest, DefaultIsNullAndMoveEmptiesSource) {
  Json empty;
  EXPECT_EQ(empty.kind, Json::Kind::Null);
  EXPECT_FALSE(empty.boolean);
  EXPECT_EQ(empty.number, 0);
  Json source = Json::parse(R"({"a": [1, 2], "b": "x"})");
  // The copy is taken before the move and must stay whole after the source is emptied, which shows
  // that it shares no members with it.
  Json copy = source;
  Json moved = std::move(source);
  EXPECT_TRUE(source.object.empty());
  EXPECT_EQ(copy.at("a").as_array().size(), 2u);
  EXPECT_EQ(moved.at("b").as_string(), "x");
}

}  // namespace
}  // namespace nerrin
