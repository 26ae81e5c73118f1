#include "platform/documents/document_images.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/documents/documents_test_support.h"

namespace tolvane::vlm {
namespace {

using documents::testing::Bytes;

void putLittleEndian(Bytes& out, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An uncompressed 24-bit BMP with every one of its rows present, stored
// bottom up: the upper half red, the lower half blue.
Bytes twoColourBmp(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  Bytes out(54 + static_cast<std::size_t>(stride) * height, 0);
  out[0] = 'B';
  out[1] = 'M';
  putLittleEndian(out, 2, static_cast<std::uint32_t>(out.size()), 4);
  putLittleEndian(out, 10, 54, 4);
  putLittleEndian(out, 14, 40, 4);
  putLittleEndian(out, 18, width, 4);
  putLittleEndian(out, 22, height, 4);
  putLittleEndian(out, 26, 1, 2);
  putLittleEndian(out, 28, 24, 2);
  for (std::uint32_t row = 0; row < height; ++row) {
    const bool upper = row >= height / 2;  // the last stored row is the top one
    std::uint8_t* pixel = out.data() + 54 + static_cast<std::size_t>(row) * stride;
    for (std::uint32_t x = 0; x < width; ++x, pixel += 3) {
      pixel[0] = upper ? 0 : 255;  // blue, green, red
      pixel[2] = upper ? 255 : 0;
    }
  }
  return out;
}

// Rounding a thin picture's shorter edge up, or to its one-pixel minimum,
// used to give targets past the budget; a 12 x 65,520 BMP broke the image
// fuzzer's size check that way.
TEST(DocumentImagesTest, AThinPicturesPlanStaysWithinItsBudget) {
  struct Row {
    std::int64_t width, height, budget;
  };
  const Row rows[] = {
      {12, 65'520, 1 << 18},         // the fuzzer's BMP: the shorter edge rounded 6.93 up to 7
      {104, 64'521, 1 << 18},        // the old-header one: 20.56 rounded to 21
      {65'520, 12, 1 << 18},         // lying on its side
      {1, 1'000'000, 1 << 18},       // one pixel wide: 0.51 held at 1
      {3, 13'000'000, kDefaultPixelBudget},
      {4000, 3000, kDefaultPixelBudget},
      {100, 100, 0},                 // no budget at all still leaves a pixel
  };
  for (const Row& r : rows) {
    const ImageProbe probe{ImageFormat::png, r.width, r.height, 1};
    const DecodePlan plan = planDecode(probe, r.budget);
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
    EXPECT_GE(plan.targetWidth, 1);
    EXPECT_GE(plan.targetHeight, 1);
    EXPECT_LE(plan.targetWidth * plan.targetHeight, std::max<std::int64_t>(1, r.budget));
    EXPECT_LE(std::max(plan.targetWidth, plan.targetHeight), boundedMaximumDimension(r.width, r.height, r.budget));
    // The longer edge stays the longer one.
    EXPECT_EQ(plan.targetWidth >= plan.targetHeight, r.width >= r.height);
  }
}

TEST(DocumentImagesTest, AThinPictureIsDecodedWithinItsBudget) {
  constexpr std::int64_t kBudget = 1 << 18;
  const RgbImage image = decodeImage(twoColourBmp(12, 65'520), kBudget);
  EXPECT_LE(image.width * image.height, kBudget);
  EXPECT_EQ(image.width, 7);
  EXPECT_EQ(image.height, kBudget / 7);
  ASSERT_EQ(image.rgb.size(), static_cast<std::size_t>(image.width * image.height * 3));
  // Still the same picture: red above, blue below.
  EXPECT_EQ(image.rgb[0], 255);
  EXPECT_EQ(image.rgb[2], 0);
  EXPECT_EQ(image.rgb[image.rgb.size() - 3], 0);
  EXPECT_EQ(image.rgb[image.rgb.size() - 1], 255);
}

TEST(DocumentImagesTest, AThinPdfPageIsDrawnWithinItsBudget) {
  constexpr std::int64_t kBudget = 50'176;
  std::vector<RgbImage> pages;
  rasterizePdf(documents::testing::textPdf({{}}, 2, 200'000), 1, kBudget, pages, {});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 1);  // 0.71 pixels, rounded up
  EXPECT_EQ(pages[0].height, kBudget);
  EXPECT_EQ(pages[0].rgb.size(), static_cast<std::size_t>(kBudget * 3));
}

// A 499-byte HEIF whose primary image claims 8 x 6 pixels in its header but
// is a grid whose own output is 29,289 x 58,368: libheif allocated for that
// (the image fuzzer's out-of-memory; 2.1 GB at its peak here, refused only
// after decoding by its size). It is refused before that grid's pixels exist.
TEST(DocumentImagesTest, AHeifGridLargerThanItsImageIsRefusedBeforeItsPixels) {
  const Bytes bytes = documents::testing::readFile(std::filesystem::path(TOLVANE_DOCUMENTS_FUZZ_SEEDS) / "images" /
                                                   "heif-grid-larger-than-its-image.heic");
  ASSERT_EQ(bytes.size(), 499u);
  const ImageProbe probe = probeImage(bytes);
  EXPECT_EQ(probe.width, 8);
  EXPECT_EQ(probe.height, 6);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_THROW(decodeImage(bytes, kDefaultPixelBudget), DocumentInputError);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes more at the peak";
}

// BMPs whose headers claim 65,520 rows that their few bytes do not hold are
// refused before anything is decoded (two inputs the fuzzer found).
TEST(DocumentImagesTest, ABmpClaimingRowsItLacksIsRefused) {
  const std::filesystem::path seeds = TOLVANE_DOCUMENTS_FUZZ_SEEDS;
  struct Row {
    const char* file;
    const char* error;
  };
  const Row rows[] = {
      {"bmp-unknown-compression-tall.bmp", "the BMP's compression is not supported"},
      {"bmp-old-header-tall.bmp", "the BMP's header is of an unsupported old form"},
  };
  for (const Row& r : rows) {
    const Bytes bytes = documents::testing::readFile(seeds / "images" / r.file);
    ASSERT_FALSE(bytes.empty()) << r.file;
    try {
      decodeImage(bytes, 1 << 18);
      ADD_FAILURE() << r.file << " was decoded";
    } catch (const DocumentInputError& error) {
      EXPECT_STREQ(error.what(), r.error) << r.file;
    }
  }
  // One byte short of its rows is refused too.
  Bytes truncated = twoColourBmp(12, 200);
  truncated.resize(truncated.size() - 1);
  EXPECT_THROW(decodeImage(truncated, 1 << 18), DocumentInputError);
}

}  // namespace
}  // namespace tolvane::vlm
