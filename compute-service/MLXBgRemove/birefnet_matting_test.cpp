// Decoding within limits read from the header, the colour and alpha
// arithmetic of the cut-out, and a whole run over a small checkpoint.
#include "compute-service/MLXBgRemove/birefnet_matting.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"

namespace tolvane::birefnet {
namespace {

// The comma expression runs useOneComputeThread() while statics are initialised, before any test
// body; the constant exists only to trigger that.
const bool kOneComputeThread = (testing::useOneComputeThread(), true);

using Kind = MattingError::Kind;

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The vector registered through png_set_write_fn() comes back as the io pointer and grows by each
// piece libpng writes.
void appendToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG whose header claims width×height, followed by one small IDAT chunk
// that holds no such picture: only a decoder that trusts the header before
// checking it would allocate for it.
std::vector<std::uint8_t> pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so the writer is freed on this path too and the
  // caller gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendToBuffer, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const png_byte junk[8] = {0x78, 0x9c, 0, 0, 0, 0, 0, 0};
  // Chunks are written directly because the row functions would need the whole claimed picture.
  // png_write_chunk() adds length and checksum, so the chunk framing holds and only the pixel data
  // is missing.
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), junk, sizeof junk);
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> png(const DecodedImage& image) {
  return bytesOf(matting::encodePNG(image.rgba, image.width, image.height));
}

DecodedImage filled(std::int64_t width, std::int64_t height, std::array<std::uint8_t, 4> pixel) {
  DecodedImage image{width, height, {}};
  for (std::int64_t i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
  return image;
}

// A JPEG of a left-to-right gradient with an EXIF block naming `orientation`.
std::vector<std::uint8_t> jpegWithOrientation(int width, int height, std::uint8_t orientation) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  const std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // TIFF header, IFD at 8
                               1, 0,                                                   // one entry
                               0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0,     // orientation, SHORT
                               0, 0, 0, 0};
  // libjpeg accepts extra markers only between starting the compression and the first scanline.
  jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof exif);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  // Grey rising with x: at width 40 the first column is 0 and the last is 39·255/40 = 248.
  for (int x = 0; x < width; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = static_cast<std::uint8_t>(x * 255 / width);
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  // The bytes are copied out before the buffer is released. jpeg_mem_dest() allocated it and
  // destroying the compressor does not free it, so free() must.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// Gives the kind of the MattingError, or nothing when decoding succeeds. Any other exception
// passes through and fails the test.
std::optional<Kind> decodeFailure(const std::vector<std::uint8_t>& data, std::int64_t pixels, std::int64_t side) {
  try {
    matting::decode(data, pixels, side);
  } catch (const MattingError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(BiRefNetMattingTest, SizeLimitsAreCheckedOnTheHeaderBeforeAnyPixelIsDecoded) {
  // Both limits are inclusive. 8192×1 and 6000×6000 = 36,000,000 pixels are allowed and go on to
  // fail in the pixel data; 6001×6000 is 36,006,000 and too large. 8193×1 and 9000×100 have few
  // pixels and are refused for their side alone.
  const struct {
    std::uint32_t width, height;
    Kind expected;  // undecodable: within the limits, so the (absent) pixels were tried
  } cases[] = {
      {8192, 1, Kind::undecodable},   {8193, 1, Kind::tooLarge},      {1, 8193, Kind::tooLarge},
      {6000, 6000, Kind::undecodable}, {6001, 6000, Kind::tooLarge},  {40000, 40000, Kind::tooLarge},
      {9000, 100, Kind::tooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeFailure(pngHeaderOnly(c.width, c.height), 36'000'000, 8192), c.expected) << c.width << "x" << c.height;
  }
}

TEST(BiRefNetMattingTest, EmptyOrForeignBytesAreNotAnImage) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // Nothing at all, bytes of no format, and a GIF signature without a usable picture behind it:
  // each must end in the same kind and message.
  for (const auto& data : {std::vector<std::uint8_t>{}, noise, bytesOf("GIF89a but not really")}) {
    try {
      matting::decode(data, 36'000'000, 8192);
      FAIL() << "decoded";
    } catch (const MattingError& error) {
      EXPECT_EQ(error.kind(), Kind::undecodable);
      EXPECT_STREQ(error.what(), "input_rejected: background-removal input is not a decodable image");
    }
  }
}

TEST(BiRefNetMattingTest, APngKeepsItsAlphaAndAnExifOrientationIsApplied) {
  DecodedImage image = filled(3, 2, {10, 20, 30, 40});
  // Pixel 4 is the middle of the second row. Its different alpha shows up misplaced rows or
  // channels, and the partly transparent rest would change if decoding premultiplied the colours.
  image.rgba[4 * 4 + 3] = 255;
  const DecodedImage decoded = matting::decode(png(image), 36'000'000, 8192);
  EXPECT_EQ(decoded.width, 3);
  EXPECT_EQ(decoded.height, 2);
  EXPECT_EQ(decoded.rgba, image.rgba);

  // Stored 40×30 with orientation 6 (turned a quarter clockwise): 30×40
  // upright, the stored left edge (dark) now at the top.
  const DecodedImage upright = matting::decode(jpegWithOrientation(40, 30, 6), 36'000'000, 8192);
  EXPECT_EQ(upright.width, 30);
  EXPECT_EQ(upright.height, 40);
  // The thresholds leave room for JPEG loss around the true edge values 0 and 248. Index 39·30 is
  // the first pixel of the bottom row.
  EXPECT_LT(upright.rgba[0], 30);
  EXPECT_GT(upright.rgba[(39 * 30) * 4], 200);
  // The limits hold for the stored size: 40 wide is too wide for a side of 35.
  EXPECT_EQ(decodeFailure(jpegWithOrientation(40, 30, 6), 36'000'000, 35), Kind::tooLarge);
}

TEST(BiRefNetMattingTest, ColoursAreUnpremultipliedAndAlphaTakesTheMatte) {
  // Drawn premultiplied as (64, 0, 0, 128), straight again: 128.
  const std::vector<std::uint8_t> straight = matting::straightRGBA(filled(1, 1, {128, 0, 0, 128}));
  // (128·128 + 127) / 255 = 64, and back again (255·64 + 64) / 128 = 128.
  EXPECT_EQ(matting::premultipliedRGBA(filled(1, 1, {128, 0, 0, 128}), 1, 1)[0], 64);
  EXPECT_EQ(straight, (std::vector<std::uint8_t>{128, 0, 0, 128}));

  // The first two cases sit on either side of the threshold of 32,640: 128·255 reaches it exactly,
  // while 128·254 = 32,512 floors to 127. The next two do the same at full alpha, 255·128 against
  // 255·127. Where either factor is 0 the result is 0.
  const struct {
    std::uint8_t alpha, matte, newAlpha;
    bool foreground;
  } cases[] = {{128, 255, 128, true}, {128, 254, 127, false}, {255, 128, 128, true},
               {255, 127, 127, false}, {0, 255, 0, false},   {255, 0, 0, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba = {1, 2, 3, c.alpha};
    const std::uint8_t m[1] = {c.matte};
    EXPECT_EQ(matting::applyMatte(rgba, m), c.foreground ? 1 : 0) << int(c.alpha) << " " << int(c.matte);
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{1, 2, 3, c.newAlpha}));
  }
}

TEST(BiRefNetMattingTest, SmallAndLargePicturesBecomeTheSameNormalisedInput) {
  // A uniform colour stays that colour whichever way it is brought to 1024².
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{10, 7}, {1024, 1024}, {2000, 600}, {600, 1500}}) {
    // 10×7 and 1024×1024 take the bilinear path, the last two the averaging filter because one
    // side exceeds 1024.
    const std::vector<float> x = matting::modelInput(filled(w, h, {200, 100, 50, 255}));
    ASSERT_EQ(x.size(), 1024u * 1024 * 3);
    const float want[3] = {(200 / 255.0f - 0.485f) / 0.229f, (100 / 255.0f - 0.456f) / 0.224f,
                           (50 / 255.0f - 0.406f) / 0.225f};
    // First pixel, last pixel of row 511 and last pixel of all; the offsets are multiples of 3, so
    // x[i + c] is channel c.
    for (std::size_t i : {std::size_t{0}, x.size() / 2 - 3, x.size() - 3})
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(x[i + c], want[c], 1e-4) << w << "x" << h;
  }
}

class BiRefNetMattingRunTest : public ::testing::Test {
 protected:
  static const Weights& weights() {
    // Built on first use and shared by the tests of this fixture, so the checkpoint is prepared
    // once per process.
    static const Weights prepared =
        Weights::prepare(testing::randomCheckpoint(testing::CheckpointShapes::tiny(), 21));
    return prepared;
  }
};

TEST_F(BiRefNetMattingRunTest, AOnePixelPictureComesBackAsOnePixelWhoseAlphaIsTheMatte) {
  const DecodedImage image = matting::decode(png(filled(1, 1, {90, 160, 30, 255})), 36'000'000, 8192);
  const MattingOutput out = matting::run(image, weights());
  EXPECT_EQ(out.width, 1);
  EXPECT_EQ(out.height, 1);
  const std::vector<std::uint8_t> m = matting::matte(image, weights());
  ASSERT_EQ(m.size(), 1u);
  const DecodedImage cut = matting::decode(bytesOf(out.png), 36'000'000, 8192);
  // 255·m / 255 is exactly m, and premultiplying with alpha 255 loses nothing, so the comparison
  // can be exact.
  EXPECT_EQ(cut.rgba, (std::vector<std::uint8_t>{90, 160, 30, m[0]}));
  EXPECT_EQ(out.foregroundFraction, m[0] >= 128 ? 1.0 : 0.0);
}

TEST_F(BiRefNetMattingRunTest, AnOpaquePictureTakesTheMatteAsAlphaAndATransparentOneHasNoForeground) {
  DecodedImage image = filled(37, 23, {0, 0, 0, 255});
  // The narrowing cast wraps the red value at 256, which gives the network a picture that is not
  // uniform.
  for (std::size_t p = 0; p < 37 * 23; ++p) image.rgba[p * 4] = static_cast<std::uint8_t>(p * 7);
  const MattingOutput out = matting::run(image, weights());
  const std::vector<std::uint8_t> m = matting::matte(image, weights());
  const DecodedImage cut = matting::decode(bytesOf(out.png), 36'000'000, 8192);
  std::size_t foreground = 0;
  for (std::size_t p = 0; p < m.size(); ++p) {
    EXPECT_EQ(cut.rgba[p * 4 + 3], m[p]);
    EXPECT_EQ(cut.rgba[p * 4], image.rgba[p * 4]);
    if (m[p] >= 128) ++foreground;
  }
  EXPECT_DOUBLE_EQ(out.foregroundFraction, static_cast<double>(foreground) / m.size());

  // Alpha 0 makes every product 0, so the fraction is 0 whatever matte the random weights produce.
  const MattingOutput clear = matting::run(filled(5, 4, {10, 10, 10, 0}), weights());
  EXPECT_EQ(clear.foregroundFraction, 0.0);
}

}  // namespace
}  // namespace tolvane::birefnet
