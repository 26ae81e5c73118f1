/*
 * Checks the rendering step on tiny images with exact byte results, then the budgets of
 * rasterizeForNerrin on both sides of their bounds. The budget fixture opens the fake library
 * itself to reach its scripting function, and binds NerrinLibrary to the same path, so the
 * geometry scripted through one handle is what the other answers.
 */
#include "compute-service/Nerrin/nerrin_raster.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tolvane::compute {
namespace {

NerrinImage solid(std::int32_t w, std::int32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  NerrinImage image{static_cast<double>(w), static_cast<double>(h), w, h, {}};
  for (std::int32_t i = 0; i < w * h; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, a});
  return image;
}

TEST(NerrinRasterTest, RendersExactBytesOverWhite) {
  NerrinImage redBlue{2, 1, 2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
  EXPECT_EQ(renderRgbOverWhite(redBlue, 2, 1), (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));

  // With alpha 0 the colour 10, 200, 30 must leave no trace. Going from 5x3 to 4x7 shrinks one
  // axis and stretches the other.
  auto white = renderRgbOverWhite(solid(5, 3, 10, 200, 30, 0), 4, 7);
  ASSERT_EQ(white.size(), 4u * 7 * 3);
  EXPECT_TRUE(std::all_of(white.begin(), white.end(), [](std::uint8_t b) { return b == 255; }));

  // Half-transparent black over white is mid grey; scaling a flat colour keeps it.
  auto grey = renderRgbOverWhite(solid(3, 3, 0, 0, 0, 128), 2, 5);
  // Black adds nothing, and the uncovered share of white is 255 - 128 = 127.
  EXPECT_TRUE(std::all_of(grey.begin(), grey.end(), [](std::uint8_t b) { return b == 127; }));
  auto flat = renderRgbOverWhite(solid(7, 5, 12, 34, 56, 255), 3, 2);
  for (std::size_t i = 0; i < flat.size(); i += 3) {
    EXPECT_EQ(flat[i], 12);
    EXPECT_EQ(flat[i + 1], 34);
    EXPECT_EQ(flat[i + 2], 56);
  }
}

// The geometry the engine answers comes from the scripted stand-in library.
class NerrinRasterBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(FAKE_NERRIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    geometry_ = reinterpret_cast<void (*)(int, std::int32_t, std::int32_t, std::int32_t)>(
        ::dlsym(handle_, "fake_nerrin_geometry"));
    library_ = std::make_unique<NerrinLibrary>(FAKE_NERRIN_PATH);
  }
  // GoogleTest calls this even after a fatal failure in SetUp, hence the null check on the handle.
  void TearDown() override {
    library_.reset();
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  // Scripts the geometry, then reports whether the image was rendered at that size or refused. The
  // source stays 2x1 pixels; sourceWidth changes only the declared extent.
  bool passes(std::int32_t w, std::int32_t h, std::int32_t tokens, std::optional<std::int64_t> maxPixels,
              double sourceWidth = 2) {
    geometry_(0, w, h, tokens);
    NerrinImageInput input{solid(2, 1, 1, 2, 3, 255), maxPixels};
    input.image.width = sourceWidth;
    try {
      NerrinRaster raster = rasterizeForNerrin(input, "m", {"r", "d", "a", false}, "sha256:d", *library_, nullptr);
      EXPECT_EQ(raster.rgb.size(), static_cast<std::size_t>(w) * h * 3);
      return true;
    } catch (const PilotError& e) {
      EXPECT_EQ(e.kind(), PilotErrorKind::refused);
      return false;
    }
  }

  void* handle_ = nullptr;
  void (*geometry_)(int, std::int32_t, std::int32_t, std::int32_t) = nullptr;
  std::unique_ptr<NerrinLibrary> library_;
};

TEST_F(NerrinRasterBudgetTest, TokenAndPixelBudgetsHoldAtTheirBounds) {
  // Rows come mostly in pairs around a bound. The 10,000,000 budgets are cut to 5,592,405, so
  // 2365x2364 passes while 2365x2365, at 5,593,225 pixels, does not.
  struct Row {
    std::int32_t w, h, tokens;
    std::optional<std::int64_t> maxPixels;
    bool ok;
  } rows[] = {
      {2, 1, 720, std::nullopt, true},
      {2, 1, 721, std::nullopt, false},
      {2, 1, 0, std::nullopt, false},
      {0, 1, 1, std::nullopt, false},
      {1792, 1792, 1, std::nullopt, true},
      {1792, 1793, 1, std::nullopt, false},
      {1000, 1000, 1, 1'000'000, true},
      {1001, 1000, 1, 1'000'000, false},
      {2365, 2364, 1, 10'000'000, true},  // 5,590,860 pixels
      {2365, 2365, 1, 10'000'000, false},
      {1, 1, 1, 0, false},
      {1, 1, 1, -5, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(passes(row.w, row.h, row.tokens, row.maxPixels), row.ok) << row.w << "x" << row.h << " " << row.tokens;
  }
}

TEST_F(NerrinRasterBudgetTest, FractionalExtentFailsBeforeTheEngineIsAsked) {
  // The scripted 2x1 geometry would pass with a whole extent, so the refusal comes from 640.5.
  EXPECT_FALSE(passes(2, 1, 1, std::nullopt, 640.5));
  // The extent is whole this time, and the scripted first argument is 1 where passes uses 0.
  geometry_(1, 2, 1, 1);
  NerrinImageInput input{solid(2, 1, 1, 2, 3, 255), std::nullopt};
  EXPECT_THROW(rasterizeForNerrin(input, "m", {}, "sha256:d", *library_, nullptr), PilotError);
}

}  // namespace
}  // namespace tolvane::compute
