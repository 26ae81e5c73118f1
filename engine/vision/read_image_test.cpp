/*
 * Tests read_image on real files in a temporary directory, comparing either the resulting size or
 * the full error text. The table covers header syntax, field limits and the choice between PPM and
 * raw data. The two shorter tests check the pixel values and the paths that cannot be read as
 * files.
 */
#include "engine/vision/read_image.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"
#include "engine/testing/safetensors_writer.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::error_of;

TEST(ReadImageTest, Table) {
  // Two RGB pixels. The byte is neither a digit, white space nor '#', so it cannot be taken for
  // part of the header.
  const std::string px6(6, '\x7f');
  struct Case {
    const char* what;
    std::string bytes;
    // 0 stands for a model whose image sizes vary, which rules out raw data.
    int fixed;
    std::string error;  // after "nerrin: " and the path; empty: accepted
    int width = 0, height = 0;
  };
  // In the CR LF case the CR is the single separator and the LF counts as a seventh pixel byte.
  // Width 65536 is still a legal field, but it calls for 196608 pixel bytes and only 6 are there.
  // Maxval goes through the same field reader as the sides, so 70000 fails there before the
  // comparison with 255.
  const Case cases[] = {
      {"comment line, fields on one line", "P6\n# made by hand\n2 1\n255\n" + px6, 0, "", 2, 1},
      {"digits right after the magic", "P62 1 255\n" + px6, 0, "", 2, 1},
      {"comment between any two fields", "P6 2#x\n 1 #y\n255 " + px6, 0, "", 2, 1},
      {"leading zeros", "P6 0002 01 0255\n" + px6, 0, "", 2, 1},
      {"CR LF after maxval is one byte too many", "P6 2 1 255\r\n" + px6, 0, ": PPM pixel data does not match its size"},
      {"missing pixel byte", "P6 2 1 255\n" + px6.substr(1), 0, ": PPM pixel data does not match its size"},
      {"width 0", "P6 0 1 255\n", 0, ": PPM pixel data does not match its size"},
      {"width 65537", "P6 65537 1 255\n", 0, ": PPM dimension too large"},
      {"width 65536 passes the field reader", "P6 65536 1 255\n" + px6, 0, ": PPM pixel data does not match its size"},
      {"maxval 65535", "P6 1 1 65535\n\x01\x02\x03", 0, ": only 8-bit PPM (maxval 255) is supported"},
      {"maxval 70000 is a dimension error", "P6 1 1 70000\n", 0, ": PPM dimension too large"},
      {"header ends early", "P6 2 1", 0, ": malformed PPM header"},
      {"no white space after maxval", "P6 1 1 255", 0, ": malformed PPM header"},
      {"letter in a field", "P6 a 1 255\n", 0, ": malformed PPM header"},
      {"P3 with a varying model", "P3 1 1 255\n1 2 3\n", 0, " is not a PPM (P6) image; this model's images vary in size"},
      {"P5 of the wrong length", "P5 1 1 255\n\x01\x02", 2, " is not a 2x2 RGB8 image (12 bytes) or a PPM"},
      {"raw of the right length", std::string(12, '\x01'), 2, "", 2, 2},
      {"raw starting with P and another byte", "P3" + std::string(10, 'x'), 2, "", 2, 2},
      {"a lone P is raw data", "P", 1, " is not a 1x1 RGB8 image (3 bytes) or a PPM"},
      {"empty file", "", 1, " is not a 1x1 RGB8 image (3 bytes) or a PPM"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    // The same path is written again for each case, so each read must follow its own write.
    const std::string path = dir.file("image");
    testing::write_binary_file(path, c.bytes);
    if (c.error.empty()) {
      Image image = read_image(path, c.fixed);
      EXPECT_EQ(image.width, c.width) << c.what;
      EXPECT_EQ(image.height, c.height) << c.what;
      EXPECT_EQ(image.bytes.size(), static_cast<std::size_t>(c.width * c.height * 3)) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { read_image(path, c.fixed); }), "nerrin: " + path + c.error) << c.what;
    }
  }
}

TEST(ReadImageTest, PixelsAreKeptInOrder) {
  testing::TempDir dir;
  const std::string path = dir.file("a.ppm");
  // The pixel values start at 1 because a zero byte would end the string literal early.
  testing::write_binary_file(path, std::string("P6 2 1 255\n") + "\x01\x02\x03\x04\x05\x06");
  // Six values and no more also shows that the newline after maxval is not kept as a pixel.
  EXPECT_EQ(read_image(path, 0).bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// The two paths fail at different steps, the missing file at open and the directory at the
// regular-file check, but give the same message.
TEST(ReadImageTest, MissingFileAndDirectory) {
  testing::TempDir dir;
  EXPECT_EQ(error_of([&] { read_image(dir.file("none"), 0); }), "nerrin: cannot read image " + dir.file("none"));
  EXPECT_EQ(error_of([&] { read_image(dir.path(), 0); }), "nerrin: cannot read image " + dir.path());
}

}  // namespace
}  // namespace nerrin
