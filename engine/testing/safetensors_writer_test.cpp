/*
 * Pins the writer's output byte for byte on a two-tensor file, then checks the float to BF16 and
 * F16 conversions against fixed bit patterns and by a round trip over a whole range of encodings.
 */
#include "engine/testing/safetensors_writer.h"

#include <gtest/gtest.h>

#include "engine/core/half.h"

namespace nerrin::testing {
namespace {

TEST(SafetensorsWriterTest, WritesExactHeaderAndData) {
  SafetensorsWriter writer;
  writer.set_metadata(R"({"format":"pt"})");
  writer.add("b", DType::U8, {2}, std::string("\x01\x02", 2));
  writer.add("a", DType::U8, {1}, std::string("\x03", 1));
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
      R"("a":{"dtype":"U8","shape":[1],"data_offsets":[2,3]}})";
  // The outer % 8 turns a full remainder into no padding: this header has 136 bytes, so nothing is
  // added.
  std::string padded = header + std::string((8 - header.size() % 8) % 8, ' ');
  EXPECT_EQ(writer.header(), padded);
  std::string bytes = writer.file_bytes();
  ASSERT_EQ(bytes.size(), 8 + padded.size() + 3);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), padded.size());
  EXPECT_EQ(bytes.substr(1, 7), std::string(7, '\0'));
  EXPECT_EQ(bytes.substr(8 + padded.size()), std::string("\x01\x02\x03", 3));
}

TEST(HalfConversionTest, RoundsToNearestEvenAndRoundTrips) {
  struct Case {
    float value;
    std::uint16_t bf16;
    std::uint16_t f16;
  };
  // 65504 is the largest finite F16 value, yet rounds up to 65536 in BF16; 1e6 overflows F16 to
  // infinity.
  const Case cases[] = {
      {1.0f, 0x3F80, 0x3C00},
      {-2.0f, 0xC000, 0xC000},
      {0.0f, 0x0000, 0x0000},
      {0x1p-24f, 0x3380, 0x0001},
      {65504.0f, 0x4780, 0x7BFF},
      {1e6f, 0x4974, 0x7C00},
      {1.0f + 0x1p-11f, 0x3F80, 0x3C00},  // halfway in f16: ties to even
      {1.0f + 0x1p-8f, 0x3F80, 0x3C04},   // halfway in bf16: ties to even
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_bf16(c.value), c.bf16) << c.value;
    EXPECT_EQ(float_to_f16(c.value), c.f16) << c.value;
  }
  // Stops before 0x7C00, the F16 infinity, so both formats see only finite, non-negative values.
  for (std::uint32_t bits = 0; bits < 0x7C00; ++bits) {
    auto h = static_cast<std::uint16_t>(bits);
    ASSERT_EQ(float_to_f16(f16_to_float(h)), h);
    ASSERT_EQ(float_to_bf16(bf16_to_float(h)), h);
  }
}

}  // namespace
}  // namespace nerrin::testing
