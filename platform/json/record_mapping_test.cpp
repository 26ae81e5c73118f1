/*
 * Checks that one mapping function drives encoding, decoding and the listing of keys alike.
 * mapSample names the fields of Sample to an io object, and encode, decode and keysOf are each run
 * with it. Expected results are exact JSON text, key lists or error paths, so a change in key
 * order or path format fails here. The key set also feeds requireKeys, which is tested apart from
 * decoding.
 */
#include "platform/json/record_mapping.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::record_mapping {
namespace {

struct Sample {
  std::string id;
  std::optional<std::int64_t> count;
  std::optional<std::string> note;
  // Equal to the default in mapSample; the encode test never sets mode and expects this value on
  // the wire.
  std::string mode = "auto";
  std::vector<std::string> tags;
  std::map<std::string, double> weights;
};

// Generic in both parameters, so one body serves whatever io object it is handed. The order of the
// calls is the key order on the wire.
constexpr auto mapSample = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.optional("count", r.count);
  io.nullable("note", r.note);
  io.withDefault("mode", r.mode, std::string("auto"));
  io.required("tags", r.tags);
  io.required("weights", r.weights);
};

TEST(RecordMappingTest, EncodesInMappingOrderWithOptionalLeftOutAndNullableAsNull) {
  Sample s;
  s.id = "a";
  s.tags = {"x", "y"};
  s.weights = {{"w", 0.5}};
  EXPECT_EQ(json::dump(encode(s, mapSample)),
            R"({"id":"a","note":null,"mode":"auto","tags":["x","y"],"weights":{"w":0.5}})");
  // Once set, count appears at its mapped place between id and note, not at the end.
  s.count = 3;
  s.note = "n";
  EXPECT_EQ(json::dump(encode(s, mapSample)),
            R"({"id":"a","count":3,"note":"n","mode":"auto","tags":["x","y"],"weights":{"w":0.5}})");
}

TEST(RecordMappingTest, DecodesWhatItEncodes) {
  Sample s;
  s.id = "a";
  s.count = 7;
  s.mode = "manual";
  s.tags = {"t"};
  // weights is empty here, so a required container may be empty and still be read back.
  Sample back = decode<Sample>(encode(s, mapSample), mapSample);
  EXPECT_EQ(back.id, "a");
  EXPECT_EQ(back.count, 7);
  EXPECT_EQ(back.note, std::nullopt);
  EXPECT_EQ(back.mode, "manual");
  EXPECT_EQ(back.tags, s.tags);
}

TEST(RecordMappingTest, DecodeErrorsNameTheKeyAndElement) {
  struct Case {
    const char* text;
    JsonError::Kind kind;
    const char* path;
  };
  // 1.5 is a number but not whole, so it counts as outOfRange rather than wrongType. An error
  // about the document itself has an empty path.
  const Case cases[] = {
      {R"({"tags":[],"weights":{}})", JsonError::Kind::missingKey, "id"},
      {R"({"id":1,"tags":[],"weights":{}})", JsonError::Kind::wrongType, "id"},
      {R"({"id":"a","count":1.5,"tags":[],"weights":{}})", JsonError::Kind::outOfRange, "count"},
      {R"({"id":"a","tags":["x",2],"weights":{}})", JsonError::Kind::wrongType, "tags[1]"},
      {R"({"id":"a","tags":[],"weights":{"w":"x"}})", JsonError::Kind::wrongType, "weights.w"},
      {R"([])", JsonError::Kind::wrongType, ""},
  };
  for (const Case& c : cases) {
    try {
      decode<Sample>(json::parse(c.text), mapSample);
      ADD_FAILURE() << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
      EXPECT_EQ(e.path(), c.path) << c.text;
    }
  }
}

TEST(RecordMappingTest, AbsentOrNullReadsAsTheDefault) {
  EXPECT_EQ(decode<Sample>(json::parse(R"({"id":"a","tags":[],"weights":{}})"), mapSample).mode, "auto");
  EXPECT_EQ(decode<Sample>(json::parse(R"({"id":"a","mode":null,"tags":[],"weights":{}})"), mapSample).mode, "auto");
}

TEST(RecordMappingTest, KeySetCountsNullableAsRequired) {
  const KeySet keys = keysOf<Sample>(mapSample);
  // note is listed as required although decode accepts text without it, as the test above shows.
  EXPECT_EQ(keys.required, (std::vector<std::string_view>{"id", "note", "tags", "weights"}));
  EXPECT_EQ(keys.optional, (std::vector<std::string_view>{"count", "mode"}));
}

TEST(RecordMappingTest, RequireKeysRefusesMissingAndExtraKeys) {
  const KeySet keys = keysOf<Sample>(mapSample);
  // The values do not fit Sample's types: requireKeys looks at which keys are present, and null
  // counts as present.
  EXPECT_NO_THROW(requireKeys(json::parse(R"({"id":1,"note":null,"tags":0,"weights":0})"), keys));
  EXPECT_NO_THROW(requireKeys(json::parse(R"({"id":1,"note":null,"tags":0,"weights":0,"count":1})"), keys));
  struct Case {
    const char* text;
    JsonError::Kind kind;
  };
  const Case cases[] = {
      {R"({"id":1,"tags":0,"weights":0})", JsonError::Kind::missingKey},
      {R"({"id":1,"note":null,"tags":0,"weights":0,"extra":1})", JsonError::Kind::unexpectedKeys},
      {R"("id")", JsonError::Kind::wrongType},
  };
  for (const Case& c : cases) {
    try {
      requireKeys(json::parse(c.text), keys);
      ADD_FAILURE() << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvane::record_mapping
