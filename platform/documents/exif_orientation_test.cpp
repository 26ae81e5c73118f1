/*
 * Feeds exifOrientation small TIFF blocks built by tiff() in either byte order: sound ones must
 * give their value, damaged or unsuitable ones must give 1.
 */
#include "platform/documents/exif_orientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::vlm {
namespace {

// A TIFF block with one directory entry: tag, type, count and a short value.
std::vector<std::uint8_t> tiff(bool bigEndian, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                               std::uint16_t value) {
  std::vector<std::uint8_t> out;
  // Appends the low `size` bytes of v in the block's byte order: 8 in four bytes is 0 0 0 8
  // big-endian and 8 0 0 0 little-endian.
  auto put = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (bigEndian ? size - 1 - i : i);
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  out.push_back(bigEndian ? 'M' : 'I');
  out.push_back(bigEndian ? 'M' : 'I');
  put(42, 2);
  // The directory begins at offset 8, right behind this header; the whole block comes to 8 + 2 +
  // 12 + 4 = 26 bytes.
  put(8, 4);
  put(1, 2);
  put(tag, 2);
  put(type, 2);
  put(count, 4);
  put(value, 2);
  put(0, 2);
  put(0, 4);
  return out;
}

TEST(ExifOrientationTest, ReadsTheTagInBothByteOrders) {
  EXPECT_EQ(exifOrientation(tiff(false, 0x0112, 3, 1, 6)), 6);
  EXPECT_EQ(exifOrientation(tiff(true, 0x0112, 3, 1, 8)), 8);
  std::vector<std::uint8_t> withHeader{'E', 'x', 'i', 'f', 0, 0};
  const auto block = tiff(true, 0x0112, 3, 1, 3);
  withHeader.insert(withHeader.end(), block.begin(), block.end());
  EXPECT_EQ(exifOrientation(withHeader), 3);
}

TEST(ExifOrientationTest, AnythingMalformedReadsAsUpright) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> block;
  };
  auto truncated = tiff(false, 0x0112, 3, 1, 6);
  // Leaves 18 of the 26 bytes, while the entry at offset 10 needs 12.
  truncated.resize(truncated.size() - 8);
  auto farDirectory = tiff(false, 0x0112, 3, 1, 6);
  farDirectory[4] = 0xF0;  // directory offset past the end
  auto manyEntries = tiff(false, 0x0112, 3, 1, 6);
  manyEntries[8] = 0xFF;  // entry count the block cannot hold
  manyEntries[9] = 0xFF;
  const Row rows[] = {
      {"empty", {}},
      {"not TIFF", {'X', 'X', 42, 0, 8, 0, 0, 0}},
      {"bad magic", {'I', 'I', 43, 0, 8, 0, 0, 0}},
      {"truncated entry", truncated},
      {"directory past the end", farDirectory},
      {"other tag", tiff(false, 0x0110, 3, 1, 6)},
      {"wrong type", tiff(false, 0x0112, 4, 1, 6)},
      {"two values", tiff(false, 0x0112, 3, 2, 6)},
      {"value out of range", tiff(false, 0x0112, 3, 1, 9)},
      {"value zero", tiff(false, 0x0112, 3, 1, 0)},
  };
  for (const Row& row : rows) EXPECT_EQ(exifOrientation(row.block), 1) << row.name;
  // Entries are bounds-checked one at a time, so a count of 65,535 does not matter when the first
  // entry already holds the tag and ends the search.
  EXPECT_EQ(exifOrientation(manyEntries), 6) << "the tag comes first";
}

}  // namespace
}  // namespace tolvane::vlm
