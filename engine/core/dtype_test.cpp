/*
 * Pins the element type table and the half-precision conversions to literal expected values.
 */
#include "engine/core/dtype.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/half.h"

namespace nerrin {
namespace {

TEST(DTypeTest, TableOfValuesNamesAndSizes) {
  struct Case {
    DType type;
    int value;
    const char* name;
    std::uint64_t size;
  };
  // The numbers are spelled out rather than taken from the enumeration, so renumbering a type
  // fails here.
  const Case cases[] = {
      {DType::F32, 0, "F32", 4}, {DType::F16, 1, "F16", 2},  {DType::BF16, 2, "BF16", 2}, {DType::U32, 3, "U32", 4},
      {DType::I32, 4, "I32", 4}, {DType::U16, 5, "U16", 2},  {DType::U8, 6, "U8", 1},     {DType::I8, 7, "I8", 1},
      {DType::I64, 8, "I64", 8}, {DType::U64, 9, "U64", 8},  {DType::F64, 10, "F64", 8},  {DType::BOOL, 11, "BOOL", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.value);
    EXPECT_STREQ(dtype_name(c.type), c.name);
    EXPECT_EQ(dtype_size(c.type), c.size);
    EXPECT_EQ(dtype_from_name(c.name), c.type);
  }
  // 12 is one past the last type and -1 lies below the first, which tests both ends of the range
  // check.
  EXPECT_STREQ(dtype_name(static_cast<DType>(12)), "?");
  EXPECT_EQ(dtype_size(static_cast<DType>(-1)), 0u);
  for (const char* unknown : {"bf16", "F8_E4M3", "C64", ""}) EXPECT_FALSE(dtype_from_name(unknown)) << unknown;
}

TEST(HalfToFloatTest, ConvertsExactly) {
  EXPECT_EQ(bf16_to_float(0x3F80), 1.0f);
  EXPECT_EQ(f16_to_float(0x0001), 0x1p-24f);
  EXPECT_EQ(f16_to_float(0x3C00), 1.0f);
  EXPECT_EQ(f16_to_float(0xC000), -2.0f);
  // The largest finite half: exponent 30 and mantissa 1023 give 2^15 x (1 + 1023/1024) = 65504.
  EXPECT_EQ(f16_to_float(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_to_float(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(f16_to_float(0x7E00)));
  // Negative zero compares equal to zero, so only the sign bit can show that it was kept.
  EXPECT_TRUE(std::signbit(f16_to_float(0x8000)));
}

}  // namespace
}  // namespace nerrin
