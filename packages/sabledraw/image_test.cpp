/*
 * Exercises image loading, saving and pixel conversion, using real files in a temporary directory
 * where a file is involved. The file tests build a picture with gradient(), write it with save()
 * and read it back through Image::fromFile(), which cuts both sides down to multiples of 64.
 * Comparisons of pixels after a reload therefore use sizes that are such multiples already.
 * Failure tests expect an ImageError and check its kind, and for file errors its exact message
 * too.
 */
#include "packages/sabledraw/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::sabledraw {
namespace {

// Reads the raw bytes of a file, so a test can look at the encoded form instead of the decoded
// pixels. A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Stream-buffer iterators skip no whitespace, so no byte is lost. A byte such as 0x89 may pass
  // through char as a negative number and becomes 0x89 again in the vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds an RGB picture row by row whose three channels differ, so swapped axes or channels show
// up in a comparison. At x = 300, y = 2 the pixel is 44, 2, 46.
Image gradient(int height, int width) {
  std::vector<std::uint8_t> data;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      data.push_back(static_cast<std::uint8_t>(x % 256));
      data.push_back(static_cast<std::uint8_t>(y % 256));
      data.push_back(static_cast<std::uint8_t>((x + y) % 256));
    }
  // Image takes the height before the width, while fittedImageSize() below takes the width first.
  return Image(height, width, 3, std::move(data));
}

TEST(ImageTest, FittedSizes) {
  struct Row {
    int width, height;
    std::optional<int> maximumEdge;
    std::pair<int, int> expected;
  };
  const Row rows[] = {
      {1000, 700, std::nullopt, {960, 640}},
      {768, 1024, 512, {384, 512}},   // the longer edge (height) becomes 512
      {600, 600, 1000, {960, 960}},   // enlarged, then cut to a multiple of 64
      {512, 512, std::nullopt, {512, 512}},
      {63, 700, std::nullopt, {0, 640}},  // too narrow: nothing left
      {1024, 100, 512, {512, 0}},         // 50 rows after scaling
  };
  for (const Row& row : rows)
    EXPECT_EQ(fittedImageSize(row.width, row.height, row.maximumEdge), row.expected) << row.width << "x" << row.height;
}

TEST(ImageTest, FromFileStretchesToMultiplesOf64) {
  testing::TempDir dir("sabledraw-image");
  gradient(700, 1000).save(dir / "wide.png");
  const Image image = Image::fromFile(dir / "wide.png");
  EXPECT_EQ(image.height(), 640);
  EXPECT_EQ(image.width(), 960);
  EXPECT_EQ(image.channels(), 3);
  // The limit applies to the longer edge, here the width.
  const Image scaled = Image::fromFile(dir / "wide.png", 512);
  EXPECT_EQ(scaled.width(), 512);
  EXPECT_EQ(scaled.height(), 320);  // round(512 / 1000 x 700) = 358, cut to 320
}

TEST(ImageTest, PngRoundTripKeepsEveryByte) {
  testing::TempDir dir("sabledraw-image");
  // Both sides are multiples of 64, so loading does not resize and the bytes can be compared
  // exactly.
  const Image image = gradient(128, 192);
  image.save(dir / "out.png");
  const Image back = Image::fromFile(dir / "out.png");
  EXPECT_EQ(back.data(), image.data());
  // A fourth channel is padding: it never reaches the file.
  Image rgba(64, 64, 4, gradient(64, 64).rgba(7));
  rgba.save(dir / "rgba.png");
  EXPECT_EQ(Image::fromFile(dir / "rgba.png").data(), gradient(64, 64).data());
}

TEST(ImageTest, SaveChoosesTheFormatByExtension) {
  testing::TempDir dir("sabledraw-image");
  const Image image = gradient(64, 64);
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF};
  struct Row {
    std::string name;
    std::vector<std::uint8_t> magic;
  };
  // The extension is matched without regard to case, and a name without one is written as PNG.
  for (const Row& row : {Row{"a.png", png}, Row{"noextension", png}, Row{"b.JPG", jpeg}, Row{"c.jpeg", jpeg}}) {
    image.save(dir / row.name);
    const std::vector<std::uint8_t> bytes = fileBytes(dir / row.name);
    // The three-iterator std::equal below would read past the end of a shorter file, so the test
    // stops here in that case.
    ASSERT_GE(bytes.size(), row.magic.size()) << row.name;
    EXPECT_TRUE(std::equal(row.magic.begin(), row.magic.end(), bytes.begin())) << row.name;
  }
  // JPEG is lossy, so only the size is compared after the reload.
  const Image jpegBack = Image::fromFile(dir / "c.jpeg");
  EXPECT_EQ(jpegBack.height(), 64);
  EXPECT_EQ(jpegBack.width(), 64);
}

TEST(ImageTest, FailedSaveLeavesNothing) {
  testing::TempDir dir("sabledraw-image");
  const Image image = gradient(64, 64);
  // One target has an extension that names no supported format, the other a parent folder that
  // does not exist.
  for (const std::filesystem::path& target : {dir / "x.tiff", dir / "missing-folder" / "x.png"}) {
    try {
      image.save(target);
      // Reached only when save() returns normally, which makes a missing exception a failure.
      ADD_FAILURE() << target;
    } catch (const ImageError& error) {
      EXPECT_EQ(error.kind(), ImageError::Kind::failedToSave);
      EXPECT_STREQ(error.what(), "Failed to save the image to the specified location.");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no partial or temporary file is left";
  // A failed save over an existing file keeps the old file whole.
  image.save(dir / "keep.png");
  const std::vector<std::uint8_t> before = fileBytes(dir / "keep.png");
  // Without write permission on the directory, no entry in it can be created, renamed or removed.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root is not bound by permission bits, so the save would succeed there and the check is
  // skipped.
  if (::geteuid() != 0) {
    EXPECT_THROW(gradient(128, 128).save(dir / "keep.png"), ImageError);
    EXPECT_EQ(fileBytes(dir / "keep.png"), before);
  }
  // Entries cannot be deleted from the directory until its write permission is back.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

TEST(ImageTest, UnreadableFilesAreRefused) {
  testing::TempDir dir("sabledraw-image");
  std::ofstream(dir / "text.png") << "not an image";
  gradient(32, 32).save(dir / "small.png");
  gradient(700, 1000).save(dir / "wide.png");
  struct Row {
    std::filesystem::path file;
    std::optional<int> maximumEdge;
  };
  // The cases are an absent file, a file that is no image, a 32x32 image that is cut to nothing, a
  // directory, and two edge limits below 1 on a file that is otherwise readable.
  for (const Row& row : {Row{dir / "absent.png", std::nullopt}, Row{dir / "text.png", std::nullopt},
                         Row{dir / "small.png", std::nullopt}, Row{dir.path(), std::nullopt},
                         Row{dir / "wide.png", 0}, Row{dir / "wide.png", -5}}) {
    try {
      Image::fromFile(row.file, row.maximumEdge);
      ADD_FAILURE() << row.file;
    } catch (const ImageError& error) {
      EXPECT_EQ(error.kind(), ImageError::Kind::unableToOpen) << row.file;
      EXPECT_STREQ(error.what(), "Unable to open the image file.");
    }
  }
}

TEST(ImageTest, UnitFloatsBecomeClampedRoundedPixels) {
  // Each value is clamped to 0..1, scaled by 255 and rounded. The close pair brackets the first
  // rounding step: 0.00196 gives 0.4998 and becomes 0, 0.00197 gives 0.502 and becomes 1.
  const std::vector<float> values{0.0f, 1.0f, 0.5f, -0.2f, 1.7f, 0.999f, 0.00196f, 0.00197f, 0.25f, 1e30f, -1e30f, 0.1f};
  const Image image = Image::fromUnitFloats(2, 2, values);
  EXPECT_EQ(image.data(), (std::vector<std::uint8_t>{0, 255, 128, 0, 255, 255, 0, 1, 64, 255, 0, 26}));
  // Huge finite values such as 1e30 are clamped, but NaN and infinity are refused.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> withBad = values;
    withBad[5] = bad;
    try {
      Image::fromUnitFloats(2, 2, withBad);
      ADD_FAILURE() << bad;
    } catch (const ImageError& error) {
      EXPECT_EQ(error.kind(), ImageError::Kind::notFinite);
    }
  }
  // Two by three pixels need 18 values, and only 12 are given.
  EXPECT_THROW(Image::fromUnitFloats(2, 3, values), std::invalid_argument);
}

TEST(ImageTest, RgbaPadding) {
  const Image rgb(1, 2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(rgb.rgba(0), (std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}));
  // The argument fills the missing fourth channel of an RGB image; an image that has four channels
  // keeps its own, as the 6 below shows.
  EXPECT_EQ(rgb.rgba(255), (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  const Image rgba(1, 1, 4, {9, 8, 7, 6});
  EXPECT_EQ(rgba.rgba(255), (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(rgba.rgb(), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(rgb.rgb(), rgb.data());
  EXPECT_THROW(Image(1, 1, 2, {1, 2}), std::invalid_argument);
  // Two by two pixels with three channels need 12 bytes.
  EXPECT_THROW(Image(2, 2, 3, {1, 2, 3}), std::invalid_argument);
}

}  // namespace
}  // namespace tolvane::sabledraw
