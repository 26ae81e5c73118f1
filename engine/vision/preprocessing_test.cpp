/*
 * Tests the shared preprocessing steps: patch order and normalization, processor settings, rotary
 * tables and kernel summing. Inputs are built so that a value reveals its source position, which
 * lets a single comparison catch a wrong order or axis. The kernel test writes a small checkpoint
 * to a temporary directory and reads it back through the normal loader.
 */
#include "engine/vision/preprocessing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin::vision {
namespace {

using testing::error_of;

// Every pixel's red value names its position: red = row * 16 + column.
Image position_image(int width, int height) {
  // Green and blue stay 0. Red is unique up to 16 x 16 pixels, where the last one is 15 * 16 + 15
  // = 255; in larger images it wraps, so only some pixels can be told apart.
  Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.bytes[(y * width + x) * 3] = static_cast<std::uint8_t>(y * 16 + x);
  return image;
}

TEST(RgbPatchRowsTest, MergeWindowOrder) {
  const float mean[3] = {0, 0, 0}, std[3] = {1, 1, 1};
  // 4 x 4 grid of 1-pixel patches, merge 2: four windows, each row-major.
  auto rows = rgb_patch_rows(position_image(4, 4), 1, 2, 1.0f, mean, std);
  ASSERT_EQ(rows.size(), 16u * 3u);
  // A 1-pixel patch has 3 floats, so the red value of patch i is at i * 3.
  auto red = [&](int i) { return rows[static_cast<std::size_t>(i * 3)]; };
  EXPECT_EQ(red(2), 16.0f);  // (row 1, column 0)
  EXPECT_EQ(red(4), 2.0f);   // (row 0, column 2)
  // The last patch is row 3, column 3: 3 * 16 + 3 = 51.
  EXPECT_EQ(red(15), 51.0f);
  // 2 x 2 grid with merge 2 is plain row-major.
  auto plain = rgb_patch_rows(position_image(2, 2), 1, 2, 1.0f, mean, std);
  EXPECT_EQ(plain[3], 1.0f);
  EXPECT_EQ(plain[6], 16.0f);
}

TEST(RgbPatchRowsTest, PartialPatchesIgnoredAndNormalised) {
  Image image = position_image(30, 29);
  const float mean[3] = {0.5f, 0, 0}, std[3] = {2.0f, 1, 1};
  // The grid is 30 / 14 = 2 by 29 / 14 = 2 patches; the 2 leftover columns and 1 leftover row are
  // dropped. Each patch has 3 * 196 floats, so the second begins at index 3 * 196.
  auto rows = rgb_patch_rows(image, 14, 2, 0.5f, mean, std);
  ASSERT_EQ(rows.size(), 4u * 3u * 14u * 14u);
  // Second patch (row 0, column 1), first red value: pixel (0, 14).
  EXPECT_EQ(rows[3 * 196], (14.0f * 0.5f - 0.5f) / 2.0f);
  Image broken = image;
  // One missing byte is enough to fail, although it belongs to a partial patch that would not be
  // read.
  broken.bytes.pop_back();
  EXPECT_EQ(error_of([&] { rgb_patch_rows(broken, 14, 2, 1.0f, mean, std); }), "nerrin: image bytes do not match its size");
}

TEST(ClipNormalizationTest, Settings) {
  float rescale = 0, mean[3], std[3];
  // The factor 0.5 must be ignored once rescaling is switched off, while the mean keeps its CLIP
  // default.
  read_clip_normalization(Json::parse(R"({"do_rescale":false,"rescale_factor":0.5})"), "p", rescale, mean, std, nullptr);
  EXPECT_EQ(rescale, 1.0f);
  EXPECT_EQ(mean[0], 0.48145466f);
  read_clip_normalization(Json::parse(R"({"image_mean":null})"), "p", rescale, mean, std, nullptr);
  EXPECT_EQ(rescale, static_cast<float>(1.0 / 255.0));
  EXPECT_EQ(std[2], 0.27577711f);
  // The override turns normalization back on against the primary's false and supplies the mean,
  // which shows that keys are resolved one at a time.
  Json override_settings = Json::parse(R"({"image_mean":[1,2,3],"do_normalize":true})");
  read_clip_normalization(Json::parse(R"({"do_normalize":false})"), "p", rescale, mean, std, &override_settings);
  EXPECT_EQ(mean[2], 3.0f);
  read_clip_normalization(Json::parse(R"({"do_normalize":false})"), "p", rescale, mean, std, nullptr);
  EXPECT_EQ(mean[0], 0.0f);
  EXPECT_EQ(std[0], 1.0f);
  EXPECT_EQ(error_of([&] {
              read_clip_normalization(Json::parse(R"({"image_mean":[1,2,3,4]})"), "proc", rescale, mean, std, nullptr);
            }),
            "nerrin: proc: image_mean must have 3 values");
  EXPECT_EQ(error_of([&] {
              read_clip_normalization(Json::parse(R"({"image_std":{}})"), "proc", rescale, mean, std, nullptr);
            }),
            "nerrin: proc: image_std must have 3 values");
  Json null_override = Json::parse(R"({"rescale_factor":null})");
  EXPECT_NE(processor_setting(Json::parse(R"({"rescale_factor":2})"), &null_override, "rescale_factor"), nullptr);
  // Without an override and with a primary that has no keys, the lookup gives null instead of
  // failing.
  EXPECT_EQ(processor_setting(Json::parse("[]"), nullptr, "x"), nullptr);
}

TEST(AxialRopeTablesTest, Dim8) {
  // Four positions with dim / 2 = 4 entries each.
  std::vector<float> c(4 * 4), s(4 * 4);
  axial_rope_tables(2, 2, 2, 8, c.data(), s.data());
  // Position 3 is (row 1, column 1); position 1 is (row 0, column 1).
  EXPECT_FLOAT_EQ(c[4 * 1 + 0], 1.0f);
  // Entry 2 is the first column frequency, 1, so position 1 has angle 1 * 1; entry 3 uses 0.01.
  // Entries 0 and 1 follow the row, which is why entry 1 of position 3 also gives sin(0.01).
  EXPECT_FLOAT_EQ(c[4 * 1 + 2], static_cast<float>(std::cos(1.0)));
  EXPECT_FLOAT_EQ(s[4 * 1 + 3], static_cast<float>(std::sin(0.01)));
  EXPECT_FLOAT_EQ(s[4 * 3 + 1], static_cast<float>(std::sin(0.01)));
}

TEST(StillPatchWeightsTest, SumsFramesInEitherLayout) {
  const std::int64_t out = 2, T = 2, P = 2;
  std::vector<float> first(static_cast<std::size_t>(out * 3 * T * P * P)), last(first.size());
  for (std::int64_t o = 0; o < out; ++o)
    for (std::int64_t c = 0; c < 3; ++c)
      for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t yx = 0; yx < P * P; ++yx) {
          // The two frames add different amounts, so reading one frame twice would change the sum.
          // The values are exact in float, which allows comparison with plain equality.
          float v = static_cast<float>(o * 100 + c * 10 + yx) + (t == 0 ? 0.25f : 1000.0f);
          first[static_cast<std::size_t>(((o * 3 + c) * T + t) * P * P + yx)] = v;
          last[static_cast<std::size_t>(((o * T + t) * P * P + yx) * 3 + c)] = v;
        }
  testing::TempDir dir;
  testing::TinyModelDirectory files(dir.path());
  files.shard().add_f32("first", {out, 3, T, P, P}, first);
  files.shard().add_f32("last", {out, T, P, P, 3}, last);
  // This shape lacks the frame axis, so it matches neither layout.
  files.shard().add_f32("odd", {out, 3, P, P}, std::vector<float>(static_cast<std::size_t>(out * 3 * P * P)));
  // Frames and patch side are both 3, which makes the two layouts the same shape.
  files.shard().add_f32("square", {out, 3, 3, 3, 3}, std::vector<float>(static_cast<std::size_t>(out * 81)));
  // The files must be written before the checkpoint is opened.
  files.write();
  Checkpoint ck = Checkpoint::open_directory(dir.path());
  auto a = still_patch_weights(ck, "first", out, P, T);
  EXPECT_EQ(a, still_patch_weights(ck, "last", out, P, T));
  // Output 1, colour 2, pixel 3 has base value 100 + 20 + 3 = 123, once per frame, plus 0.25 and
  // 1000 from the two frames.
  EXPECT_EQ(a[static_cast<std::size_t>((1 * 3 + 2) * 4 + 3)], 2.0f * (123.0f) + 1000.25f);
  EXPECT_EQ(error_of([&] { still_patch_weights(ck, "odd", out, P, T); }), "nerrin: odd: unexpected shape");
  EXPECT_EQ(error_of([&] { still_patch_weights(ck, "square", out, 3, 3); }),
            "nerrin: square: the kernel's layout is ambiguous");
}

}  // namespace
}  // namespace nerrin::vision
