/*
 * Checks both packers against words worked out by hand, including codes that straddle two words.
 */
#include "engine/testing/quant_packing.h"

#include <gtest/gtest.h>


namespace nerrin::testing {
namespace {

TEST(PackAffineCodesTest, PacksLeastSignificantBitsFirstAcrossWords) {
  struct Case {
    int bits;
    std::vector<std::uint32_t> codes;
    std::vector<std::uint32_t> words;
  };
  std::vector<std::uint32_t> three(32, 0);
  three[10] = 5;  // bits 30..32: straddles the first two words
  std::vector<std::uint32_t> five(32, 0);
  five[6] = 0x1F;  // bits 30..34
  std::vector<std::uint32_t> six(16, 0);
  // The low two bits, 10, end word 0 as 0x80000000, and the upper four, 1010, open word 1 as 0xA.
  six[5] = 0x2A;  // bits 30..35: 0b101010
  const Case cases[] = {
      {2, std::vector<std::uint32_t>(16, 1), {0x55555555}},
      {4, {1, 2, 3, 4, 5, 6, 7, 8}, {0x87654321}},
      {8, {1, 2, 3, 0xFF}, {0xFF030201}},
      {3, three, {0x40000000, 0x00000001, 0}},
      {5, five, {0xC0000000, 0x00000007, 0, 0, 0}},
      {6, six, {0x80000000, 0x0000000A, 0}},
  };
  for (const Case& c : cases) {
    // The codes form a single row, so their counts are chosen to fill whole words, such as 16
    // codes of 6 bits for 3 words.
    auto cols = static_cast<std::int64_t>(c.codes.size());
    EXPECT_EQ(pack_affine_codes(c.codes, 1, cols, c.bits), c.words) << c.bits << " bits";
  }
}

TEST(PackMxfp4CodesTest, EightCodesPerWord) {
  // Each row of 8 is one word; in the second, 9 takes the low nibble and 15 the next, giving 0xF9.
  std::vector<std::uint8_t> codes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(pack_mxfp4_codes(codes, 2, 8), (std::vector<std::uint32_t>{0x87654321, 0x000000F9}));
}

}  // namespace
}  // namespace nerrin::testing
