/*
 * Tests the JSON form of the tuning knobs: the table's order, defaults and bounds, the exact error
 * messages, the overlay on given defaults and the written text. Errors are captured as strings
 * through error_of and compared whole, so any rewording of a message has to be repeated here.
 */
#include "engine/model/tuning.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/json.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

// Compares through the written text, so it covers exactly the fields listed in kTuningFields.
bool same(const Tuning& a, const Tuning& b) { return tuning_to_json(a) == tuning_to_json(b); }

TEST(TuningTest, DefaultsAndBoundsOfEveryKnob) {
  struct Row {
    const char* name;
    int default_value;
    int min;
    int max;
  };
  // The defaults and bounds are spelled out by hand instead of being taken from the table, so an
  // accidental change there fails the test.
  const Row rows[] = {{"qmv_mma_min_rows", 3, 2, 9},          {"moe_grouped_min_tokens", 16, 2, 65536},
                      {"gdn_chunk_min_rows", 16, 2, 65536},   {"attn_mm_min_rows", 16, 2, 65536},
                      {"decode_groups_per_core", 8, 1, 64},   {"decode_max_blocks", 64, 1, 256},
                      {"prefill_max_blocks", 8, 1, 64},       {"latent_min_block_keys", 64, 8, 4096},
                      {"inflight_steps", 2, 1, 8}};
  // Has to stop the test on a mismatch, because the loop uses one index for both arrays.
  ASSERT_EQ(std::size(kTuningFields), std::size(rows));
  const Tuning defaults;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(kTuningFields[i].name, r.name) << "table order";
    EXPECT_EQ(defaults.*(kTuningFields[i].field), r.default_value);
    // Reads a document with this knob alone, such as {"inflight_steps":8}, over default values.
    const auto read = [&](long long v) {
      return tuning_from_json(Json::parse("{\"" + std::string(r.name) + "\":" + std::to_string(v) + "}"), {});
    };
    // Both bounds are inclusive and must read.
    EXPECT_EQ(read(r.min).*(kTuningFields[i].field), r.min);
    EXPECT_EQ(read(r.max).*(kTuningFields[i].field), r.max);
    const std::string range =
        "nerrin: tuning: " + std::string(r.name) + " must be in [" + std::to_string(r.min) + ", " + std::to_string(r.max) + "]";
    // One step outside either bound fails with the same message: 0 and 9 both report [1, 8] for
    // inflight_steps.
    EXPECT_EQ(error_of([&] { read(r.min - 1); }), range);
    EXPECT_EQ(error_of([&] { read(r.max + 1); }), range);
    // Only the named knob changes.
    Tuning want;
    // Comparing all knobs, not just this one, catches a table row that points at another knob's
    // field.
    want.*(kTuningFields[i].field) = r.max;
    EXPECT_TRUE(same(read(r.max), want));
  }
}

TEST(TuningTest, ReadingMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The integer check runs before the range check. Infinity and -1e300 equal their own floor, so
  // they get the range message, while NaN equals nothing and is reported as not an integer. Where
  // two members are bad, the expected message shows which was visited first, not which was written
  // first.
  const Case cases[] = {
      {"[]", "nerrin: tuning must be an object"},
      {"16", "nerrin: tuning must be an object"},
      {"null", "nerrin: tuning must be an object"},
      {R"({"qmv_mma_min_rows":10})", "nerrin: tuning: qmv_mma_min_rows must be in [2, 9]"},
      {R"({"attn_mm_min_rows":16.5})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":"16"})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":true})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":null})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":[16]})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":{}})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":NaN})", "nerrin: tuning: attn_mm_min_rows must be an integer"},
      {R"({"attn_mm_min_rows":Infinity})", "nerrin: tuning: attn_mm_min_rows must be in [2, 65536]"},
      {R"({"inflight_steps":-1e300})", "nerrin: tuning: inflight_steps must be in [1, 8]"},
      // A valid knob sorted first does not hide the misspelt one.
      {R"({"attn_mm_min_rows":16,"Inflight_steps":2})", "nerrin: tuning: unknown field Inflight_steps"},
      {R"({"inflight_steps":2,"Attn_mm_min_rows":16})", "nerrin: tuning: unknown field Attn_mm_min_rows"},
      // Members are visited in key order: the bad one sorted first is reported.
      {R"({"qmv_mma_min_rows":1,"decode_max_blocks":0})", "nerrin: tuning: decode_max_blocks must be in [1, 256]"},
      {R"({"zeta":1,"attn_mm_min_rows":1})", "nerrin: tuning: attn_mm_min_rows must be in [2, 65536]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of([&] { tuning_from_json(Json::parse(c.json), {}); }), c.message);
  }
}

TEST(TuningTest, AppliesMembersOverTheGivenDefaults) {
  Tuning base;
  // 5 differs from the default of 2, so finding it later proves that base was used and not a fresh
  // Tuning.
  base.inflight_steps = 5;
  // An object without members is valid and returns the given values.
  EXPECT_TRUE(same(tuning_from_json(Json::parse("{}"), base), base));
  // 16.0 is accepted because the check looks at the value, not at how it is spelled.
  const Tuning t = tuning_from_json(Json::parse(R"({"decode_max_blocks":16.0,"qmv_mma_min_rows":9})"), base);
  EXPECT_EQ(t.decode_max_blocks, 16);
  EXPECT_EQ(t.qmv_mma_min_rows, 9);
  EXPECT_EQ(t.inflight_steps, 5);
}

TEST(TuningTest, WritesCompactTextThatReadsBack) {
  // Pins the order of the keys, the absence of spaces and the default values in one string.
  EXPECT_EQ(tuning_to_json({}),
            R"({"qmv_mma_min_rows":3,"moe_grouped_min_tokens":16,"gdn_chunk_min_rows":16,"attn_mm_min_rows":16,)"
            R"("decode_groups_per_core":8,"decode_max_blocks":64,"prefill_max_blocks":8,"latent_min_block_keys":64,)"
            R"("inflight_steps":2})");
  Tuning t;
  // 4096 and 2 lie exactly on a bound, the furthest values that can still be read back.
  t.latent_min_block_keys = 4096;
  t.qmv_mma_min_rows = 2;
  EXPECT_TRUE(same(tuning_from_json(Json::parse(tuning_to_json(t)), {}), t));
}

}  // namespace
}  // namespace nerrin
