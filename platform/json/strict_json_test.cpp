/*
 * Checks strict JSON handling from text to typed values: parse refuses malformed text, repeated
 * keys and deep nesting, dump refuses values JSON cannot carry, and the readers and key-set checks
 * work on parsed objects. Failures are expected as a JsonError, and errorOf turns the throw into a
 * value so that tables of cases can compare its kind and path in a loop. Paths join object keys
 * with dots. Duplicate-key errors mark an array level as [], while dump errors give the index, as
 * in l[].y against o.list[1].
 */
#include "platform/json/strict_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace tolvane::json {
namespace {

using Kind = JsonError::Kind;

// Runs f and returns the JsonError it throws; an exception of another type passes through to the
// test. If nothing is thrown, ADD_FAILURE marks the test failed but lets it go on. The returned
// placeholder has kind syntax, so a check for that kind still passes and only the recorded failure
// shows the problem.
template <class F>
JsonError errorOf(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e;
  }
  ADD_FAILURE() << "no JsonError thrown";
  return JsonError(Kind::syntax, "<none>", "");
}

TEST(StrictJsonParseTest, KeepsKeyOrderAndValues) {
  Json doc = parse(R"({"z":1,"a":[true,null,"x"],"m":{"k":-2.5}})");
  EXPECT_EQ(dump(doc), R"({"z":1,"a":[true,null,"x"],"m":{"k":-2.5}})");
}

TEST(StrictJsonParseTest, RejectsDuplicateKeysAtAnyDepth) {
  struct Case {
    std::string_view text, path;
  };
  // Array levels add [] without an index, so a repeat in the second element of l is l[].y, not
  // l[1].y. The last case repeats a key with an equal value, which is refused all the same.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a"},
      {R"({"a":1,"b":2,"a":1})", "a"},
      {R"({"o":{"k":1,"k":1}})", "o.k"},
      {R"({"l":[{"x":1},{"y":1,"y":null}]})", "l[].y"},
      {R"([[{"deep":{"d":{"q":0,"q":0}}}]])", "[][].deep.d.q"},
      {R"({"a":{"b":1},"a":{"b":1}})", "a"},
  };
  for (const auto& c : cases) {
    JsonError e = errorOf([&] { parse(c.text); });
    EXPECT_EQ(e.kind(), Kind::duplicateKey) << c.text;
    EXPECT_EQ(e.path(), c.path) << c.text;
  }
}

// Large objects: duplicates are caught on both sides of the point where the
// check switches from a scan to a hash set, deep inside a large object too.
TEST(StrictJsonParseTest, RejectsDuplicateKeysInLargeObjects) {
  // Builds keys distinct members and then one more: object(2, "k0") gives {"k0":0,"k1":1,"k0":0}.
  // With a name such as "fresh", which no generated key matches, the object is valid.
  auto object = [](int keys, const std::string& repeated) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"" + repeated + "\":0}";
  };
  // The extra member makes these objects 15, 16, 17, 18 and 100001 members long. Repeating k0 puts
  // the duplicate as far as possible from its first use, and repeating the last generated key puts
  // the two side by side.
  for (int keys : {14, 15, 16, 17, 100'000}) {
    EXPECT_NO_THROW(parse(object(keys, "fresh"))) << keys;
    for (const std::string& repeated : {std::string("k0"), "k" + std::to_string(keys - 1)}) {
      try {
        parse(object(keys, repeated));
        ADD_FAILURE() << keys << " keys, " << repeated << " repeated";
      } catch (const JsonError& e) {
        EXPECT_EQ(e.kind(), Kind::duplicateKey);
        EXPECT_EQ(e.path(), repeated);
      }
    }
  }
  try {
    // The large object sits in the second element of a, under b, so its path must carry the outer
    // levels before k3.
    parse(R"({"a":[1,{"b":)" + object(40, "k3") + "}]}");
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.path(), "a[].b.k3");
  }
}

// A 16 MiB object parses in one pass. Parsing that inserts every key by
// scanning the keys before it takes hours on this input, past any test deadline.
TEST(StrictJsonParseTest, ParsesA16MiBObject) {
  std::string text = "{";
  int keys = 0;
  // The loop leaves keys as the member count, so the last key is numbered keys - 1. Members take
  // at most 28 bytes here, which puts more than half a million in the text, and key-12345 is sure
  // to be among them.
  while (text.size() < (16u << 20)) {
    // The comma goes before each member except the first, because a trailing comma would be a
    // syntax error.
    if (keys) text += ',';
    text += "\"key-" + std::to_string(keys) + "\":\"value " + std::to_string(keys) + "\"";
    ++keys;
  }
  text += "}";
  const Json document = parse(text);
  ASSERT_EQ(document.size(), static_cast<std::size_t>(keys));
  EXPECT_EQ(document.begin().key(), "key-0") << "insertion order is kept";
  EXPECT_EQ((--document.end()).key(), "key-" + std::to_string(keys - 1));
  EXPECT_EQ(requireString(document, "key-12345"), "value 12345");
}

TEST(StrictJsonParseTest, AllowsTheSameKeyInSiblingObjects) {
  // Uniqueness holds within one object only: k may appear again in siblings, in elements of an
  // array and in the enclosing object.
  EXPECT_NO_THROW(parse(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}],"k":0})"));
}

TEST(StrictJsonParseTest, RejectsMalformedText) {
  // Numbers too large for a double count as syntax errors here, not as nonFinite, the kind dump
  // reports. In the UTF-8 case, 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  const std::string_view cases[] = {
      "",
      "{",
      R"({"a":1,})",
      "[1,]",
      "{'a':1}",
      "NaN",
      "Infinity",
      "[1] [2]",
      "// c\n{}",
      "\"\xC3\x28\"",        // invalid UTF-8
      R"("\uD800")",         // lone surrogate
      "01",
      "1e400",               // beyond the range of a double
      "[-1e400]",
  };
  for (auto text : cases) EXPECT_EQ(errorOf([&] { parse(text); }).kind(), Kind::syntax) << text;
}

TEST(StrictJsonParseTest, SyntaxErrorsDoNotQuoteTheInput) {
  // The text breaks right after the secret value, where a message quoting the nearby input would
  // repeat it. The message must still give a column, so that the error can be located.
  JsonError e = errorOf([] { parse(R"({"token":"secret-value" oops})"); });
  EXPECT_EQ(e.kind(), Kind::syntax);
  EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("column"), std::string::npos) << e.what();
}

TEST(StrictJsonParseTest, RejectsExcessiveNesting) {
  // The limit is inclusive: kMaxDepth nested arrays parse and one more does not. The brackets are
  // balanced in both texts, so depth is the only reason for the second to fail.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(parse(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(errorOf([&] { parse(deep); }).kind(), Kind::syntax);
}

TEST(StrictJsonDumpTest, RefusesNonFiniteNumbersAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::string_view path;
  };
  // A bad value at the root has an empty path. Elsewhere the path leads to the exact element: nan
  // is second in o.list, which gives o.list[1].
  const Case cases[] = {
      {Json(nan), ""},
      {Json(-inf), ""},
      {Json{{"a", 1}, {"b", inf}}, "b"},
      {Json{{"o", Json{{"list", Json::array({1.0, nan})}}}}, "o.list[1]"},
      {Json::array({Json::array({Json{{"x", -inf}}})}), "[0][0].x"},
  };
  for (const auto& c : cases) {
    JsonError e = errorOf([&] { dump(c.value); });
    EXPECT_EQ(e.kind(), Kind::nonFinite);
    EXPECT_EQ(e.path(), c.path);
  }
}

TEST(StrictJsonDumpTest, EncodesCompactlyAndRefusesInvalidUtf8) {
  // Members come out in insertion order b, a, n, and é stays as UTF-8 instead of becoming an
  // escape.
  EXPECT_EQ(dump(Json{{"b", 1.5}, {"a", "é"}, {"n", nullptr}}), R"({"b":1.5,"a":"é","n":null})");
  // The byte 0xFF never occurs in valid UTF-8. On output this is reported as wrongType, whereas
  // parse reports bad UTF-8 as syntax.
  EXPECT_EQ(errorOf([] { dump(Json("\xFF")); }).kind(), Kind::wrongType);
}

TEST(StrictJsonReaderTest, NullCountsAsAbsent) {
  Json obj = parse(R"({"s":"x","n":null})");
  EXPECT_EQ(requireString(obj, "s"), "x");
  EXPECT_EQ(optional(obj, "n"), nullptr);
  EXPECT_EQ(optional(obj, "missing"), nullptr);
  EXPECT_EQ(optionalString(obj, "n"), std::nullopt);
  EXPECT_EQ(optionalInt<int>(obj, "missing"), std::nullopt);
  // A key that is present but null gives missingKey, just like one that is not there.
  JsonError e = errorOf([&] { required(obj, "n"); });
  EXPECT_EQ(e.kind(), Kind::missingKey);
  EXPECT_EQ(e.path(), "n");
  EXPECT_EQ(errorOf([&] { requireBool(obj, "missing"); }).kind(), Kind::missingKey);
}

TEST(StrictJsonReaderTest, TypedReadersRejectOtherTypes) {
  Json obj = parse(R"({"s":"1","i":1,"b":true,"o":{},"a":[],"f":1.5})");
  struct Case {
    std::function<void()> read;
    std::string_view what;
  };
  // Readers do not convert: the string "1" is no integer and the integer 1 is no bool. An optional
  // reader forgives only an absent or null value, so a present value of another type still throws.
  const Case cases[] = {
      {[&] { requireString(obj, "i"); }, "int as string"},
      {[&] { requireBool(obj, "i"); }, "int as bool"},
      {[&] { requireInt<int>(obj, "b"); }, "bool as int"},
      {[&] { requireInt<int>(obj, "s"); }, "string as int"},
      {[&] { requireDouble(obj, "s"); }, "string as double"},
      {[&] { requireObject(obj, "a"); }, "array as object"},
      {[&] { requireArray(obj, "o"); }, "object as array"},
      {[&] { optionalBool(obj, "s"); }, "string as optional bool"},
      {[&] { required(Json::array(), "k"); }, "reader on an array"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.read).kind(), Kind::wrongType) << c.what;
  // The one widening allowed here: an integer may be read as a double.
  EXPECT_EQ(requireDouble(obj, "i"), 1.0);
  EXPECT_EQ(requireDouble(obj, "f"), 1.5);
}

TEST(StrictJsonReaderTest, IntegerRules) {
  struct Case {
    std::string_view number;
    bool int64Ok;
    std::int64_t int64Value;
    bool uint8Ok;
  };
  // The value decides, not the spelling: 1.0 and 1e2 read as 1 and 100, while 2.5 is refused. The
  // 64-bit limits are exact: 2^63 is refused both as an integer and as 9223372036854775808.0, but
  // -2^63 fits in both forms. Where int64Ok is false, int64Value is not used.
  const Case cases[] = {
      {"0", true, 0, true},
      {"1.0", true, 1, true},
      {"-0.0", true, 0, true},
      {"255", true, 255, true},
      {"256", true, 256, false},
      {"-1", true, -1, false},
      {"2.5", false, 0, false},
      {"1e2", true, 100, true},
      {"1e20", false, 0, false},
      {"-1e20", false, 0, false},
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775808", false, 0, false},
      {"9223372036854775808.0", false, 0, false},
      {"-9223372036854775808.0", true, INT64_MIN, false},
      {"18446744073709551615", false, 0, false},
      {"0.1", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The number is spliced in without quotes, so the parser sees it exactly as spelled in the
    // table.
    Json obj = parse("{\"n\":" + std::string(c.number) + "}");
    if (c.int64Ok) {
      EXPECT_EQ(requireInt<std::int64_t>(obj, "n"), c.int64Value);
    } else {
      JsonError e = errorOf([&] { requireInt<std::int64_t>(obj, "n"); });
      EXPECT_EQ(e.kind(), Kind::outOfRange);
      EXPECT_EQ(e.path(), "n");
    }
    if (c.uint8Ok) {
      EXPECT_NO_THROW(requireInt<std::uint8_t>(obj, "n"));
    } else {
      EXPECT_EQ(errorOf([&] { requireInt<std::uint8_t>(obj, "n"); }).kind(), Kind::outOfRange);
    }
  }
  // The integer n is 2^64 - 1 and must survive without rounding through a double. As a double, f
  // is 2^64, one past UINT64_MAX, so it has to be refused rather than cast.
  Json big = parse(R"({"n":18446744073709551615,"f":1.8446744073709552e19})");
  EXPECT_EQ(requireInt<std::uint64_t>(big, "n"), UINT64_MAX);
  EXPECT_EQ(errorOf([&] { requireInt<std::uint64_t>(big, "f"); }).kind(), Kind::outOfRange);
}

TEST(StrictJsonKeySetTest, ExactAndWithinChecks) {
  Json obj = parse(R"({"a":1,"b":null,"c":3})");
  // The order of the names does not matter, and b counts as present although it holds null, unlike
  // in the readers.
  EXPECT_NO_THROW(requireKeySet(obj, {"c", "b", "a"}));
  JsonError missing = errorOf([&] { requireKeySet(obj, {"a", "b", "c", "d"}); });
  EXPECT_EQ(missing.kind(), Kind::missingKey);
  EXPECT_EQ(missing.path(), "d");
  JsonError extra = errorOf([&] { requireKeySet(obj, {"a"}); });
  EXPECT_EQ(extra.kind(), Kind::unexpectedKeys);
  EXPECT_NE(std::string(extra.what()).find("b, c"), std::string::npos);

  // The first list must be present and the second may be: d is absent without an error. Below, x
  // is required but absent, and c is in neither list.
  EXPECT_NO_THROW(requireKeysWithin(obj, {"a"}, {"b", "c", "d"}));
  EXPECT_EQ(errorOf([&] { requireKeysWithin(obj, {"a", "x"}, {"b", "c"}); }).kind(), Kind::missingKey);
  EXPECT_EQ(errorOf([&] { requireKeysWithin(obj, {"a"}, {"b"}); }).kind(), Kind::unexpectedKeys);
}

TEST(JsonErrorTest, WithinPrefixesThePath) {
  JsonError inner(Kind::missingKey, "id", "required key is absent");
  JsonError outer = inner.within("task");
  EXPECT_EQ(outer.kind(), Kind::missingKey);
  EXPECT_EQ(outer.path(), "task.id");
  EXPECT_EQ(std::string(outer.what()), "missing key at 'task.id': required key is absent");
  // Calling within returns a new error and leaves inner as it was, so this path starts again from
  // id and does not contain task.
  EXPECT_EQ(inner.within("list[2]").path(), "list[2].id");
}

}  // namespace
}  // namespace tolvane::json
