/*
 * Exercises the path from raw document bytes to RGB pixels: size planning, decoding of each image
 * format, PDF rendering, and the limits on pixels, image count and time. Inputs are made in memory
 * by the document test helpers, and two helpers here rewrite header sizes so that huge pictures
 * can be claimed in a few bytes. Most refusals are checked through inputErrorOf, which turns a
 * DocumentInputError into its message; cancellation is a different exception and is checked by
 * type.
 */
#include "compute-service/VisionLanguage/vlm_document_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <libheif/heif.h>

#include "compute-service/VisionLanguage/document_test_support.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane::vlm {
namespace {

using testing::Bytes;
using testing::jpeg;
using testing::Pixel;
using testing::pdf;
using testing::png;
using testing::webp;

// The bitwise CRC-32 that PNG chunks carry, lowest bit first. The term 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is mixed in without a branch. The
// register starts as all ones and is inverted at the end, as the format demands.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header claims width x height; its image data is a few bytes.
Bytes pngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
  // Starts from a real 1 x 1 PNG, so everything except the claimed size is well formed.
  Bytes out = png(1, 1, [](int, int) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ..., CRC over type and data.
  for (int i = 0; i < 4; ++i) {
    // PNG stores numbers with the high byte first: 20,000 is 0x4E20 and becomes 00 00 4E 20.
    out[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    out[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // The checksum covers 17 bytes from offset 12, the 4 of the type and the 13 of the header data,
  // and is stored right behind them at offset 29. Without a new one, a decoder that verifies it
  // would refuse the file for its checksum and not for its size.
  const std::uint32_t crc = crc32(out.data() + 12, 17);
  for (int i = 0; i < 4; ++i) out[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return out;
}

// A JPEG whose frame header claims width x height.
Bytes jpegHeaderClaiming(std::uint16_t width, std::uint16_t height) {
  Bytes out = jpeg(16, 16, [](int, int) { return std::array<std::uint8_t, 3>{9, 9, 9}; });
  // The bound keeps i + 8, the last byte written, inside the buffer.
  for (std::size_t i = 0; i + 9 < out.size(); ++i) {
    if (out[i] == 0xFF && out[i + 1] == 0xC0) {  // baseline frame: length, precision, height, width
      // Height comes before width in a JPEG frame header, each as two bytes with the high byte
      // first. The marker takes i and i + 1, the length i + 2 and i + 3, and the precision i + 4.
      out[i + 5] = static_cast<std::uint8_t>(height >> 8);
      out[i + 6] = static_cast<std::uint8_t>(height);
      out[i + 7] = static_cast<std::uint8_t>(width >> 8);
      out[i + 8] = static_cast<std::uint8_t>(width);
      return out;
    }
  }
  // Marks the test as failed but does not stop it, so the unchanged picture is still returned.
  ADD_FAILURE() << "no frame header";
  return out;
}

// Reads a pixel from rows packed without padding, three bytes each: in an image 20 wide, (10, 5)
// starts at byte (5 * 20 + 10) * 3 = 330. Coordinates are not checked, so tests assert the image's
// size first where it could differ.
std::array<std::uint8_t, 3> at(const RgbImage& image, std::int64_t x, std::int64_t y) {
  const std::uint8_t* p = image.rgb.data() + (y * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// Values wrap at 256, so the pixel (999, 799) is {231, 31, 128}. Tests on large pictures compare
// against this same function and so get the same wrap.
std::array<std::uint8_t, 3> gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 128};
}

XPCVisionOCRPayload::Document document(Bytes bytes, std::optional<std::string> name = std::nullopt) {
  return {std::move(name), std::move(bytes)};
}

// An empty result means that no DocumentInputError was thrown, which is why tests expect a refusal
// with EXPECT_NE against "". Another kind of exception is not caught here and fails the test that
// ran it.
std::string inputErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const DocumentInputError& error) {
    return error.what();
  }
  return "";
}

// --- tests --------------------------------------------------------------------

TEST(VlmDocumentDecoderTest, BoundedMaximumDimension) {
  struct Row {
    std::int64_t width, height, pixels, side;
  };
  // The expected side is floor(sqrt(pixels / (width x height)) x longer side), and the longer side
  // itself when the picture already fits. For 612 x 792 at 50,176 pixels that is 224 / 696.2 x 792
  // = 254.8, so 254.
  const Row rows[] = {
      {4000, 3000, 3'211'264, 2069},  // floor(sqrt(3,211,264 / 12,000,000) x 4000)
      {1000, 800, 3'211'264, 1000},   // within the budget: the longer side
      {612, 792, 3'211'264, 792},
      {612, 792, 50'176, 254},
      {1792, 1792, 3'211'264, 1792},  // exactly the budget
      {1793, 1792, 3'211'264, 1792},  // one column over
      {1'000'000, 1, 4, 2000},
      {100, 100, 0, 1},  // never below one
  };
  for (const Row& r : rows) {
    EXPECT_EQ(boundedMaximumDimension(r.width, r.height, r.pixels), r.side) << r.width << "x" << r.height;
  }
}

TEST(VlmDocumentDecoderTest, APhotographIsBroughtToItsBudget) {
  // The longer side becomes 2069 as in the table above; the shorter is 3000 x 2069 / 4000 =
  // 1551.75, which arrives as 1552.
  const RgbImage image = decodeImage(jpeg(4000, 3000, gradient, 1, 50), kDefaultPixelBudget);
  EXPECT_EQ(image.width, 2069);
  EXPECT_EQ(image.height, 1552);
  EXPECT_EQ(image.rgb.size(), 2069u * 1552u * 3u);
}

TEST(VlmDocumentDecoderTest, AnImageWithinItsBudgetKeepsItsSizeAndPixels) {
  // PNG is lossless and 800,000 pixels need no scaling, so exact equality can be asked for,
  // including at the far corner.
  const RgbImage image = decodeImage(png(1000, 800, gradient), kDefaultPixelBudget);
  EXPECT_EQ(image.width, 1000);
  EXPECT_EQ(image.height, 800);
  EXPECT_EQ(at(image, 200, 100), gradient(200, 100));
  EXPECT_EQ(at(image, 999, 799), gradient(999, 799));
}

// Six distinct pixels a..f in a 3 x 2 picture, stored rows [a b c] [d e f],
// and how each EXIF orientation shows them.
TEST(VlmDocumentDecoderTest, EveryOrientationArrivesUpright) {
  // The letter travels in the red channel: x = 2, y = 1 gives 'a' + 3 + 2 = 'f'.
  const auto pixel = [](int x, int y) { return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>('a' + y * 3 + x), 0, 0}; };
  struct Row {
    int orientation;
    std::vector<std::string> rows;
  };
  // Orientations 5 to 8 swap the sides, so they show three rows of two letters. Number 6 is a
  // quarter turn clockwise: the stored left column a, d becomes the top row, read from the bottom
  // up as "da".
  const Row rows[] = {
      {1, {"abc", "def"}}, {2, {"cba", "fed"}},       {3, {"fed", "cba"}},       {4, {"def", "abc"}},
      {5, {"ad", "be", "cf"}}, {6, {"da", "eb", "fc"}}, {7, {"fc", "eb", "da"}}, {8, {"cf", "be", "ad"}},
  };
  for (const Row& r : rows) {
    const RgbImage image = decodeImage(png(3, 2, pixel, r.orientation), kDefaultPixelBudget);
    std::vector<std::string> seen(static_cast<std::size_t>(image.height));
    for (std::int64_t y = 0; y < image.height; ++y) {
      // Rebuilds each row as text from the red channel, so a failure prints the letters as they
      // were seen.
      for (std::int64_t x = 0; x < image.width; ++x) seen[static_cast<std::size_t>(y)] += static_cast<char>(at(image, x, y)[0]);
    }
    EXPECT_EQ(seen, r.rows) << "orientation " << r.orientation;
  }
}

TEST(VlmDocumentDecoderTest, ARotatedPhotographSwapsItsSides) {
  // Left half red, right half blue; the tag says "turn 90 degrees clockwise".
  const auto halves = [](int x, int) {
    return x < 20 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
  };
  // Turning clockwise carries the left edge to the top, so red ends up above blue and 40 x 20
  // becomes 20 x 40.
  const RgbImage image = decodeImage(jpeg(40, 20, halves, 6), kDefaultPixelBudget);
  ASSERT_EQ(image.width, 20);
  ASSERT_EQ(image.height, 40);
  // JPEG is lossy, so the colour is tested against a threshold, at rows well away from the border
  // at y = 20.
  EXPECT_GT(at(image, 10, 5)[0], 200);   // top: red
  EXPECT_GT(at(image, 10, 34)[2], 200);  // bottom: blue
}

TEST(VlmDocumentDecoderTest, TransparencyIsComposedOntoWhite) {
  // Both pixels are stored black and differ only in alpha: 0 at x = 0 must show pure white, 255 at
  // x = 1 must stay black.
  const RgbImage image =
      decodeImage(png(2, 1, [](int, int) { return std::array<std::uint8_t, 3>{0, 0, 0}; }, 1,
                      [](int x, int) { return static_cast<std::uint8_t>(x == 0 ? 0 : 255); }),
                  kDefaultPixelBudget);
  EXPECT_EQ(at(image, 0, 0), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(at(image, 1, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(VlmDocumentDecoderTest, WebPIsScaledInsideItsDecoder) {
  const Bytes bytes = webp(2000, 1000, gradient);
  const ImageProbe probe = probeImage(bytes);
  // The decoded size equals the target size, which means that the decoder itself delivers the
  // final picture and no full 2000 x 1000 buffer is planned.
  const DecodePlan plan = planDecode(probe, 50'176);
  EXPECT_EQ(plan.targetWidth, 316);  // floor(sqrt(50,176 / 2,000,000) x 2000)
  EXPECT_EQ(plan.targetHeight, 158);
  EXPECT_EQ(plan.decodedWidth, 316);
  EXPECT_EQ(plan.decodedHeight, 158);
  const RgbImage image = decodeImage(bytes, 50'176);
  EXPECT_EQ(image.width, 316);
  EXPECT_EQ(image.height, 158);
}

TEST(VlmDocumentDecoderTest, HeifWhereAnEncoderExists) {
  // HEVC encoding is an optional part of libheif. Without it there is no way to make the input
  // here, so the test is skipped and not failed.
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "libheif has no HEVC encoder here";
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
  heif_image* image = nullptr;
  heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, 64, 32, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  // Filled row by row through the stride, since libheif may pad a row beyond its 64 * 3 = 192
  // bytes.
  for (int y = 0; y < 32; ++y) std::memset(plane + y * stride, 200, 64 * 3);
  ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
  Bytes bytes;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // libheif hands the finished file to this callback, with the address passed to
  // heif_context_write as userdata. It appends, so a file delivered in several pieces would still
  // come out whole. The lambda captures nothing because it must convert to a plain C function
  // pointer.
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
  };
  ASSERT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  const RgbImage decoded = decodeImage(bytes, kDefaultPixelBudget);
  EXPECT_EQ(decoded.width, 64);
  EXPECT_EQ(decoded.height, 32);
  // HEVC is lossy, so the flat grey of 200 is allowed to drift by up to 8.
  EXPECT_NEAR(at(decoded, 30, 15)[1], 200, 8);
}

// A file's header is believed only as far as the decode limit: past it the
// file is refused before any pixel buffer exists, and a JPEG is planned at
// the coarsest DCT scale that still covers its target.
TEST(VlmDocumentDecoderTest, SizesAreCheckedBeforeDecoding) {
  // Probing accepts the claimed size and merely reports it; the refusal comes from planDecode, and
  // decodeImage gives the same message.
  const ImageProbe hugePng = probeImage(pngHeaderClaiming(20'000, 20'000));
  EXPECT_EQ(hugePng.width, 20'000);
  EXPECT_EQ(inputErrorOf([&] { planDecode(hugePng, kDefaultPixelBudget); }), "the image is too large to decode");
  EXPECT_EQ(inputErrorOf([&] { decodeImage(pngHeaderClaiming(20'000, 20'000), kDefaultPixelBudget); }),
            "the image is too large to decode");
  // 6,324 x 6,324 is just within the limit and would be decoded whole.
  EXPECT_NO_THROW(planDecode(probeImage(pngHeaderClaiming(6'324, 6'324)), kDefaultPixelBudget));
  // The limit lies between these two squares: 6,324 x 6,324 is 39,992,976 pixels and 6,325 x 6,325
  // is 40,005,625.
  EXPECT_THROW(planDecode(probeImage(pngHeaderClaiming(6'325, 6'325)), kDefaultPixelBudget), DocumentInputError);

  struct Row {
    std::uint16_t width, height;
    std::int64_t budget;
    int denominator;
    std::int64_t decodedWidth, decodedHeight;
  };
  // A denominator is usable while the reduced picture still covers its target. In the first row
  // half of 4000 is 2000, short of 2069, so the picture is decoded whole; in the second an eighth
  // gives 500, enough for 258. In the last, 30,000 / 8 = 3750 brings a picture far past the limit
  // down to about 14 million pixels, so it is accepted.
  const Row rows[] = {
      {4000, 3000, kDefaultPixelBudget, 1, 4000, 3000},  // target 2069 needs every column
      {4000, 3000, 50'176, 8, 500, 375},                 // target 258 x 194
      {4000, 3000, 750'000, 4, 1000, 750},               // target 1000 x 750 exactly
      {30'000, 30'000, kDefaultPixelBudget, 8, 3750, 3750},
  };
  for (const Row& r : rows) {
    const DecodePlan plan = planDecode(probeImage(jpegHeaderClaiming(r.width, r.height)), r.budget);
    EXPECT_EQ(plan.jpegScaleDenominator, r.denominator) << r.width << " " << r.budget;
    EXPECT_EQ(plan.decodedWidth, r.decodedWidth) << r.width << " " << r.budget;
    EXPECT_EQ(plan.decodedHeight, r.decodedHeight) << r.width << " " << r.budget;
  }
  // Even an eighth of 60,000 x 60,000 passes the limit.
  EXPECT_THROW(planDecode(probeImage(jpegHeaderClaiming(60'000, 60'000)), kDefaultPixelBudget), DocumentInputError);
}

TEST(VlmDocumentDecoderTest, AReducedJpegStillHasItsContent) {
  const auto halves = [](int x, int) {
    return x < 2000 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
  };
  // This budget takes the coarsest reduction, an eighth, before the final resize to 258 x 194. The
  // samples at x = 20 and x = 240 lie far from the colour border near 129, where the two halves
  // blend.
  const RgbImage image = decodeImage(jpeg(4000, 3000, halves, 1, 50), 50'176);
  ASSERT_EQ(image.width, 258);
  ASSERT_EQ(image.height, 194);
  EXPECT_GT(at(image, 20, 100)[0], 200);
  EXPECT_GT(at(image, 240, 100)[2], 200);
}

TEST(VlmDocumentDecoderTest, WhatCountsAsAPdf) {
  const Bytes pdfBytes = pdf(1, 612, 792);
  const Bytes jpegBytes = jpeg(8, 8, gradient);
  struct Row {
    const char* name;
    XPCVisionOCRPayload::Document document;
    bool isPdf;
  };
  // Either sign is enough by itself: the leading bytes under any name, or the name over any bytes.
  // The last two rows hold the near misses, a ".pdf" that is not at the end and a "pdf" without
  // its dot.
  const Row rows[] = {
      {"magic, text name", document(pdfBytes, "notes.txt"), true},
      {"upper-case name", document(jpegBytes, "SCAN.PDF"), true},
      {"lower-case name", document(jpegBytes, "photo.pdf"), true},
      {"image without a name", document(jpegBytes), false},
      {"name .pdf.jpg", document(jpegBytes, "a.pdf.jpg"), false},
      {"short name", document(jpegBytes, "pdf"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(isPdfDocument(r.document), r.isPdf) << r.name;
  // A JPEG named like a PDF is opened as one, and fails.
  EXPECT_NE(inputErrorOf([&] { decodeImages({document(jpegBytes, "photo.pdf")}, 16, kDefaultPixelBudget, {}); }),
            "");
  // Shows that the bytes decide the route as well: under a text name the file is still rendered,
  // one page giving one image.
  const auto images = decodeImages({document(pdfBytes, "notes.txt")}, 16, kDefaultPixelBudget, {});
  EXPECT_EQ(images.size(), 1u);
}

TEST(VlmDocumentDecoderTest, PdfPagesAreRenderedOnWhiteAtTheirBoundedSize) {
  // The left half of the page painted black.
  const Bytes bytes = pdf(1, 612, 792, "0 0 0 rg 0 0 306 792 re f");
  std::vector<RgbImage> pages;
  // The empty braces make a default token, one that nobody has cancelled.
  rasterizePdf(bytes, 16, kDefaultPixelBudget, pages, {});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 612);
  EXPECT_EQ(pages[0].height, 792);
  // At one pixel per point the paint ends at x = 306, so the samples at 100 and 500 are well
  // inside each half and free of antialiasing.
  EXPECT_EQ(at(pages[0], 100, 400), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(at(pages[0], 500, 400), (std::array<std::uint8_t, 3>{255, 255, 255}));

  std::vector<RgbImage> small;
  // The longer side is bounded to 254 and the other is rounded up: 612 x 254 / 792 = 196.3 gives
  // 197.
  rasterizePdf(pdf(1, 612, 792), 16, 50'176, small, {});
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].width, 197);
  EXPECT_EQ(small[0].height, 254);
  EXPECT_EQ(at(small[0], 100, 100), (std::array<std::uint8_t, 3>{255, 255, 255}));
}

TEST(VlmDocumentDecoderTest, SixteenImagesInAllAndNotOneMore) {
  const Bytes image = png(4, 4, gradient);
  const auto images = [&](int n) {
    std::vector<XPCVisionOCRPayload::Document> documents;
    for (int i = 0; i < n; ++i) documents.push_back(document(image));
    return documents;
  };
  // Nine images and seven pages make exactly sixteen, so the page count has to be weighed against
  // the images already gathered.
  auto nine = images(9);
  nine.push_back(document(pdf(7, 100, 100)));
  EXPECT_EQ(decodeImages(nine, kMaxImagesPerJob, kDefaultPixelBudget, {}).size(), 16u);

  // With ten images taken, six places are left for seven pages, and the PDF is refused before its
  // first page is drawn.
  auto ten = images(10);
  ten.push_back(document(pdf(7, 100, 100)));
  EXPECT_EQ(inputErrorOf([&] { decodeImages(ten, kMaxImagesPerJob, kDefaultPixelBudget, {}); }), "too many images");
  EXPECT_EQ(inputErrorOf([&] { decodeImages({document(pdf(17, 100, 100))}, kMaxImagesPerJob, kDefaultPixelBudget, {}); }),
            "too many images");
  EXPECT_EQ(decodeImages(images(16), kMaxImagesPerJob, kDefaultPixelBudget, {}).size(), 16u);
  // Seventeen single images meet the other check, the one in decodeImages that runs before each
  // picture is decoded.
  EXPECT_EQ(inputErrorOf([&] { decodeImages(images(17), kMaxImagesPerJob, kDefaultPixelBudget, {}); }),
            "too many images");
}

// The formats read through giflib, libtiff and stb_image's BMP reader: the
// same picture, pixel for pixel, brought to its budget like any other.
TEST(VlmDocumentDecoderTest, GifBmpAndTiffDecodeToTheirPixels) {
  // Flat squares of 10 x 10 with 7 x 5 = 35 colours in all, few enough for a GIF palette of 256,
  // so exact pixels can be expected from every format in the table.
  const Pixel squares = [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x / 10 * 40), static_cast<std::uint8_t>(y / 10 * 40), 7};
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"GIF", testing::gif(61, 45, squares)},
      {"interlaced GIF", testing::gif(61, 45, squares, true)},
      {"BMP", testing::bmp(61, 45, squares)},
      {"TIFF", testing::tiff(61, 45, squares)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage image = decodeImage(c.bytes, kDefaultPixelBudget);
    ASSERT_EQ(image.width, 61);
    ASSERT_EQ(image.height, 45);
    // The four corners catch flipped or shifted rows, and the inner point catches a wrong order of
    // interlaced ones.
    for (const auto& [x, y] : {std::pair{0, 0}, {60, 0}, {0, 44}, {60, 44}, {33, 21}}) EXPECT_EQ(at(image, x, y), squares(x, y));
    // The budget is 2745 / 4 = 686 pixels in whole numbers, so the width is 61 x sqrt(686 / 2745)
    // = 30.49, cut to 30.
    const RgbImage small = decodeImage(c.bytes, 61 * 45 / 4);
    EXPECT_EQ(small.width, 30);
    // Cut short, the picture is refused rather than filled in.
    Bytes cut = c.bytes;
    cut.resize(cut.size() * 2 / 3);
    EXPECT_NE(inputErrorOf([&] { decodeImage(cut, kDefaultPixelBudget); }), "");
  }
}

TEST(VlmDocumentDecoderTest, ATruncatedJpegIsRefusedNotFilledWithGrey) {
  Bytes cut = jpeg(64, 64, gradient);
  // Keeps the headers and loses the end of the pixel data, the case in which a lenient JPEG
  // decoder would fill the rest and report success.
  cut.resize(cut.size() * 2 / 3);
  EXPECT_NE(inputErrorOf([&] { decodeImage(cut, kDefaultPixelBudget); }), "");
}

// A long document is refused on its page count, before any page is drawn.
TEST(VlmDocumentDecoderTest, APdfWithTooManyPagesIsRefusedAtOnce) {
  const Bytes forty = pdf(40, 612, 792, "0 0 1 rg 10 10 500 700 re f");
  std::vector<RgbImage> pages;
  // A steady clock, so a change of the system time cannot upset the measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(inputErrorOf([&] { rasterizePdf(forty, kMaxImagesPerJob, kDefaultPixelBudget, pages, {}); }),
            "too many images");
  // Generous for a busy machine; drawing the forty pages takes far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The count is compared before the page loop starts, so the caller's vector is left as it was.
  EXPECT_TRUE(pages.empty());
}

// A page that takes longer than its limit fails the job at the limit.
TEST(VlmDocumentDecoderTest, APdfPageHasATimeLimit) {
  std::string heavy;
  // Twenty thousand small rectangles keep Poppler busy far beyond the 1 ms limit given below,
  // while the page size stays ordinary.
  for (int i = 0; i < 20000; ++i) heavy += std::to_string(i % 600) + " " + std::to_string(i % 780) + " 7 7 re f ";
  const Bytes document = pdf(1, 612, 792, heavy);
  std::vector<RgbImage> pages;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(inputErrorOf([&] {
              rasterizePdf(document, kMaxImagesPerJob, kDefaultPixelBudget, pages, {}, std::chrono::milliseconds(1));
            }),
            "a PDF page takes too long to draw");
  // Generous for a busy machine; the whole page takes far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The call that timed out added nothing to pages, so the same vector can be used again and must
  // end with one entry. This call opens a document of its own; the earlier drawing may still be
  // running on its detached thread.
  rasterizePdf(document, kMaxImagesPerJob, kDefaultPixelBudget, pages, {});
  EXPECT_EQ(pages.size(), 1u) << "drawn within the ordinary limit";
}

TEST(VlmDocumentDecoderTest, UnusableDocumentsAreInputErrors) {
  const Bytes truncatedPdf = [] {
    Bytes b = pdf(1, 100, 100);
    // Twenty bytes keep the leading signature, so the file still takes the PDF route and fails
    // when it is opened.
    b.resize(20);
    return b;
  }();
  const Bytes truncatedPng = [] {
    Bytes b = png(64, 64, gradient);
    b.resize(b.size() / 2);
    return b;
  }();
  struct Row {
    const char* name;
    std::vector<XPCVisionOCRPayload::Document> documents;
  };
  // Each row fails at a different point: no documents reaches the final check for an empty result,
  // and the zero-wide page opens but is refused when its media box is measured. The last row shows
  // that one bad file fails the whole job, with no partial result from the good one.
  const Row rows[] = {
      {"no documents", {}},
      {"text", {document(Bytes{'h', 'e', 'l', 'l', 'o'})}},
      {"empty file", {document(Bytes{})}},
      {"truncated PDF", {document(truncatedPdf)}},
      {"truncated PNG", {document(truncatedPng)}},
      {"empty media box", {document(pdf(1, 0, 100))}},
      {"a good image, then a bad one", {document(png(2, 2, gradient)), document(Bytes{1, 2, 3})}},
  };
  for (const Row& r : rows) {
    EXPECT_NE(inputErrorOf([&] { decodeImages(r.documents, kMaxImagesPerJob, kDefaultPixelBudget, {}); }), "")
        << r.name;
  }
}

TEST(VlmDocumentDecoderTest, ACancelledJobStopsBeforeTheNextDocument) {
  exec::CancelToken token;
  // Cancelled before the call, so the check ahead of the first document already throws and the
  // picture, though valid, is never decoded.
  token.cancel();
  EXPECT_THROW(decodeImages({document(png(2, 2, gradient))}, kMaxImagesPerJob, kDefaultPixelBudget, token),
               exec::CancellationError);
}

TEST(VlmDocumentDecoderTest, ACancelledJobRendersNoFurtherPdfPage) {
  // A page renders without a deadline of its own; the job's cancellation is
  // seen before every page, so a long PDF stops at the next page.
  exec::CancelToken token;
  std::vector<RgbImage> pages;
  rasterizePdf(pdf(1, 100, 100), 16, kDefaultPixelBudget, pages, token);
  EXPECT_EQ(pages.size(), 1u);
  token.cancel();
  // One page is held and sixteen are allowed, so three more pass the count and the call reaches
  // the check at the top of the page loop. It throws there before drawing, which is why the size
  // stays at 1.
  EXPECT_THROW(rasterizePdf(pdf(3, 100, 100), 16, kDefaultPixelBudget, pages, token), exec::CancellationError);
  EXPECT_EQ(pages.size(), 1u);
}

}  // namespace
}  // namespace tolvane::vlm
