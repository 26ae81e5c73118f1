/*
 * Tests the placement of image rows on prompt tokens with tiny hand-made features. The helper
 * gives consecutive floats, so an expected value shows which image, row and layer it came from.
 * Successful placements are checked field by field, and a table of bad inputs is checked against
 * the exact error texts.
 */
#include "engine/vision/place_images.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;
constexpr int I = 9;  // the image token

// Values count up from `first`, and deepstack layer l holds the same values plus 100 * (l + 1). So
// rows(2, 1, 10, 2) has rows 10 11 and sets 110 111 and 210 211.
ImageFeatures rows(int tokens, int width, float first, int deepstack = 0) {
  ImageFeatures f;
  for (int i = 0; i < tokens * width; ++i) f.rows.push_back(first + static_cast<float>(i));
  for (int l = 0; l < deepstack; ++l) {
    std::vector<float> set = f.rows;
    for (float& v : set) v += 100.0f * static_cast<float>(l + 1);
    f.deepstack.push_back(std::move(set));
  }
  return f;
}

TEST(PlaceImagesTest, TwoImagesWithOffset) {
  const std::vector<int> prompt{1, I, I, I, I, 1, I, I};
  // Offset 10 moves prompt index 1 to position 11. The ordinary token at index 5 separates the
  // images, so position 15 is skipped and the first block ends there, exclusively.
  PromptInjection p = place_images(prompt, 10, I, 2, {rows(4, 2, 0), rows(2, 2, 50)}, {{2, 2}, {1, 2}});
  EXPECT_EQ(p.positions, (std::vector<int>{11, 12, 13, 14, 16, 17}));
  EXPECT_EQ(p.blocks, (std::vector<std::pair<int, int>>{{11, 15}, {16, 18}}));
  EXPECT_EQ(p.grids, (std::vector<std::pair<int, int>>{{2, 2}, {1, 2}}));
  ASSERT_EQ(p.feature_rows.size(), 12u);
  // The first image fills 4 * 2 = 8 floats, so index 7 is its last and index 8 is the second
  // image's first.
  EXPECT_EQ(p.feature_rows[7], 7.0f);
  EXPECT_EQ(p.feature_rows[8], 50.0f);
  EXPECT_TRUE(p.deepstack.empty());
}

TEST(PlaceImagesTest, DeepstackSetsAreConcatenatedPerLayer) {
  PromptInjection p = place_images({I, I, I}, 0, I, 1, {rows(1, 1, 0, 2), rows(2, 1, 10, 2)}, {});
  ASSERT_EQ(p.deepstack.size(), 2u);
  EXPECT_EQ(p.deepstack[0], (std::vector<float>{100, 110, 111}));
  EXPECT_EQ(p.deepstack[1], (std::vector<float>{200, 210, 211}));
}

TEST(PlaceImagesTest, NothingToPlace) {
  // Zero image tokens match zero features, so this is a valid call and not an error.
  PromptInjection p = place_images({1, 2, 3}, 4, I, 2, {}, {});
  EXPECT_TRUE(p.empty());
}

TEST(PlaceImagesTest, Errors) {
  struct Case {
    const char* what;
    std::vector<int> prompt;
    std::vector<ImageFeatures> features;
    std::vector<std::pair<int, int>> grids;
    int width;
    const char* error;
  };
  // Three floats at width 2 make one and a half rows, which the remainder check rejects before
  // tokens are counted.
  ImageFeatures half;
  half.rows.assign(3, 0.0f);
  // The single set starts with 2 floats like the rows; dropping one leaves the layer count right
  // and only the set's size wrong.
  ImageFeatures short_deepstack = rows(1, 2, 0, 1);
  short_deepstack.deepstack[0].pop_back();
  const std::vector<Case> cases = {
      {"swapped sizes", {1, I, I, I, I, 1, I, I}, {rows(2, 2, 0), rows(4, 2, 0)}, {}, 2,
       "nerrin: each image's tokens must be contiguous"},
      {"three placeholders for four tokens", {I, I, I}, {rows(4, 2, 0)}, {}, 2,
       "nerrin: the prompt has 3 image tokens for 1 image(s) of 4 tokens in all"},
      {"no placeholders, one image", {1, 2}, {rows(1, 2, 0)}, {}, 2,
       "nerrin: the prompt has 0 image tokens for 1 image(s) of 1 tokens in all"},
      {"placeholders, no image", {I}, {}, {}, 2, "nerrin: the prompt has 1 image tokens for 0 image(s) of 0 tokens in all"},
      {"one grid for two images", {I, I}, {rows(1, 2, 0), rows(1, 2, 0)}, {{1, 1}}, 2,
       "nerrin: give one token grid per image"},
      {"1.5 rows", {I, I}, {half}, {}, 2, "nerrin: image features have the wrong size"},
      {"row width 0", {I}, {rows(1, 2, 0)}, {}, 0, "nerrin: image features have the wrong size"},
      {"deepstack counts differ", {I, I}, {rows(1, 2, 0, 1), rows(1, 2, 0, 0)}, {}, 2,
       "nerrin: images differ in their deepstack layers"},
      {"deepstack set too short", {I}, {short_deepstack}, {}, 2, "nerrin: deepstack rows have the wrong size"},
  };
  for (const Case& c : cases) {
    // The lambda discards the result, as only the message matters; `what` names the failing case
    // in the output.
    EXPECT_EQ(error_of([&] { place_images(c.prompt, 0, I, c.width, c.features, c.grids); }), c.error) << c.what;
  }
  // No grids for two images is accepted.
  EXPECT_EQ(place_images({I, I}, 0, I, 2, {rows(1, 2, 0), rows(1, 2, 0)}, {}).blocks.size(), 2u);
}

}  // namespace
}  // namespace nerrin
