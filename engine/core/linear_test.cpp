/*
 * Checks how a JSON config and the tensors of a checkpoint become Linear matrices, and how their
 * rows decode to floats. Most tests fill a SafetensorsWriter, turn it into a Checkpoint through
 * checkpoint_of, bind matrices by name and compare pointers, sizes or decoded rows with values
 * worked out in the test. Bound matrices point into the checkpoint's data, so each test keeps its
 * Checkpoint alive while it reads them. Refusals are compared as whole messages through error_of,
 * so rewording an error breaks these tests.
 */
#include "engine/core/linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"
#include "engine/core/half.h"
#include "engine/testing/quant_packing.h"
#include "engine/testing/safetensors_writer.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::SafetensorsWriter;

using testing::error_of;

// Goes through a real file, so binding is tested on mapped bytes. `dir` is destroyed on return,
// once the Checkpoint is built, so nothing may reopen the file by its path later.
Checkpoint checkpoint_of(const SafetensorsWriter& writer) {
  testing::TempDir dir;
  writer.write(dir.file("model.safetensors"));
  // The mapping outlives the file's directory entry.
  return Checkpoint::open_directory(dir.path());
}

// n counts bytes, not elements: a U32 tensor of shape {1, 8} needs zeros(32).
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

TEST(QuantSpecForTest, ReadsGlobalAndPerMatrixSettings) {
  struct Case {
    std::string config;
    std::string key;
    int group_size;
    int bits;
    bool mxfp4;
  };
  // A missing or non-object "quantization" means unquantized (0 bits), while an empty object takes
  // the defaults, group size 64 and 4 bits. An entry under the matrix's own key switches it off
  // with false, keeps the global settings with true, and as an object replaces them altogether. So
  // {"bits": 8} under a global group size of 32 and mode mxfp4 gives group size 64, 8 bits and no
  // mxfp4. With mode mxfp4 the default group size is 32.
  const Case cases[] = {
      {R"({})", "m", 0, 0, false},
      {R"({"quantization": 4})", "m", 0, 0, false},
      {R"({"quantization": {}})", "m", 64, 4, false},
      {R"({"quantization": {"group_size": 32, "bits": 8}})", "m", 32, 8, false},
      {R"({"quantization": {"group_size": 32, "bits": 8, "m": false}})", "m", 0, 0, false},
      {R"({"quantization": {"group_size": 32, "bits": 8, "m": true}})", "m", 32, 8, false},
      {R"({"quantization": {"group_size": 32, "bits": 3, "mode": "mxfp4", "m": {"bits": 8}}})", "m", 64, 8, false},
      {R"({"quantization": {"group_size": 128, "m": {"mode": "mxfp4"}}})", "m", 32, 4, true},
      {R"({"quantization": {"group_size": 32, "bits": 3}})", "m", 32, 3, false},
      {R"({"quantization": {"group_size": 32, "bits": 4, "mode": "mxfp4"}})", "m", 32, 4, true},
  };
  for (const Case& c : cases) {
    QuantSpec spec = quant_spec_for(Json::parse(c.config), c.key);
    EXPECT_EQ(spec.group_size, c.group_size) << c.config;
    EXPECT_EQ(spec.bits, c.bits) << c.config;
    EXPECT_EQ(spec.mxfp4, c.mxfp4) << c.config;
  }
}

TEST(QuantSpecForTest, RefusesUnsupportedSettings) {
  struct Case {
    std::string config;
    std::string message;
  };
  // An mxfp4 setting that contradicts the format is refused rather than overridden. The group size
  // 1e300 fits no int, so it has to be refused before any conversion to one. The fractional bit
  // width fails earlier, while the JSON number is read, so its message names no matrix.
  const Case cases[] = {
      {R"({"quantization": {"m": {"mode": "mxfp4", "group_size": 64}}})", "nerrin: mxfp4 needs 4 bits and group size 32 (m)"},
      {R"({"quantization": {"mode": "mxfp4", "bits": 8, "group_size": 32}})", "nerrin: mxfp4 needs 4 bits and group size 32 (m)"},
      {R"({"quantization": {"bits": 7}})", "nerrin: unsupported bit width 7 for m"},
      {R"({"quantization": {"bits": 3, "group_size": 48}})", "nerrin: invalid group size for m"},
      {R"({"quantization": {"group_size": 0}})", "nerrin: invalid group size for m"},
      {R"({"quantization": {"group_size": -32}})", "nerrin: invalid group size for m"},
      {R"({"quantization": {"group_size": 1e300}})", "nerrin: invalid group size for m"},
      {R"({"quantization": {"mode": "nf4"}})", "nerrin: quantization mode 'nf4' is not supported yet (m)"},
      {R"({"quantization": {"bits": 4.5}})", "nerrin: json: expected integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { quant_spec_for(Json::parse(c.config), "m"); }), c.message) << c.config;
}

// Fits the {1, 8} U32 weights below: 8 words of 32 bits hold 64 codes of 4 bits, which is one
// group and so one scale.
const char* kAffine64 = R"({"quantization": {"group_size": 64, "bits": 4}})";

TEST(BindLinearTest, RefusesInconsistentTensorsWithExactMessages) {
  using Build = std::function<void(SafetensorsWriter&)>;
  struct Case {
    std::string config;
    Build build;
    std::string message;
  };
  // Where a case has several things wrong, its message also fixes the order of the checks. The I32
  // weight below has no biases either, yet its type is what gets reported.
  const Case cases[] = {
      {kAffine64, [](SafetensorsWriter&) {}, "nerrin: checkpoint: missing tensor p.weight"},
      {kAffine64, [](SafetensorsWriter& w) { w.add("p.weight", DType::F32, {4}, zeros(16)); }, "nerrin: p: weight must be 2-D"},
      {"{}",
       [](SafetensorsWriter& w) {
         // U32 words with scales can only be a quantized matrix, so binding them as dense under an
         // empty config would read codes as numbers.
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
       },
       "nerrin: p: has scales but config marks it unquantized"},
      {R"({"quantization": {"p": false}})",
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
       },
       "nerrin: p: has scales but config marks it unquantized"},
      {kAffine64,
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::I32, {1, 8}, zeros(32));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
       },
       "nerrin: p: quantized weight must be U32"},
      {R"({"quantization": {"group_size": 32, "bits": 3}})",
       [](SafetensorsWriter& w) {
         // Five words are 160 bits: 53 codes of 3 bits take 159 and leave one bit over.
         w.add("p.weight", DType::U32, {1, 5}, zeros(20));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
       },
       "nerrin: p: weight words do not hold whole codes"},
      {kAffine64,
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         // The 64 codes of the row make one group of 64, so a second scale has nothing to apply
         // to.
         w.add("p.scales", DType::BF16, {1, 2}, zeros(4));
       },
       "nerrin: p: scales shape does not match weight and group size"},
      {kAffine64,
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
       },
       "nerrin: checkpoint: missing tensor p.biases"},
      {kAffine64,
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
         // BF16 and F16 are each accepted, but not mixed: a Linear has one scale_dtype for both
         // its scales and its biases.
         w.add("p.biases", DType::F16, {1, 1}, zeros(2));
       },
       "nerrin: p: scales/biases must be BF16 or F16"},
      {kAffine64,
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         w.add("p.scales", DType::F32, {1, 1}, zeros(4));
         w.add("p.biases", DType::F32, {1, 1}, zeros(4));
       },
       "nerrin: p: scales/biases must be BF16 or F16"},
      {kAffine64,
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 8}, zeros(32));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
         // The element count and byte size are right here; only the rank differs, so the shape
         // itself must be compared.
         w.add("p.biases", DType::BF16, {1}, zeros(2));
       },
       "nerrin: p: biases shape mismatch"},
      {R"({"quantization": {"mode": "mxfp4", "group_size": 32}})",
       [](SafetensorsWriter& w) {
         // Four words hold 32 codes of 4 bits, one mxfp4 group, so the shapes agree and only the
         // scale type is wrong.
         w.add("p.weight", DType::U32, {1, 4}, zeros(16));
         w.add("p.scales", DType::BF16, {1, 1}, zeros(2));
       },
       "nerrin: p: mxfp4 scales must be U8"},
      {R"({"quantization": {"mode": "mxfp4", "group_size": 32}})",
       [](SafetensorsWriter& w) {
         w.add("p.weight", DType::U32, {1, 4}, zeros(16));
         w.add("p.scales", DType::U8, {1, 1}, zeros(1));
         // Biases beside mxfp4 scales are refused, not ignored.
         w.add("p.biases", DType::U8, {1, 1}, zeros(1));
       },
       "nerrin: p: mxfp4 has no biases"},
      {"{}", [](SafetensorsWriter& w) { w.add("p.weight", DType::I8, {2, 2}, zeros(4)); }, "nerrin: p: unsupported dense dtype"},
  };
  for (const Case& c : cases) {
    SafetensorsWriter writer;
    // Gives every case at least one tensor, including the first, which adds none of its own.
    writer.add("other", DType::U8, {1}, zeros(1));
    c.build(writer);
    Checkpoint checkpoint = checkpoint_of(writer);
    EXPECT_EQ(error_of([&] { bind_linear(checkpoint, Json::parse(c.config), "p", "p"); }), c.message) << c.message;
  }
}

TEST(BindLinearTest, BindsQuantizedAndDenseMatrices) {
  SafetensorsWriter writer;
  // 4-bit, [4096 rows, 512 words] -> 4096 inputs, scales [4096, 64].
  writer.add("q.weight", DType::U32, {4096, 512}, zeros(4096u * 512 * 4));
  writer.add("q.scales", DType::F16, {4096, 64}, zeros(4096u * 64 * 2));
  writer.add("q.biases", DType::F16, {4096, 64}, zeros(4096u * 64 * 2));
  // 3-bit with 3 words per row -> 32 inputs.
  writer.add("t.weight", DType::U32, {2, 3}, zeros(24));
  writer.add("t.scales", DType::BF16, {2, 1}, zeros(4));
  writer.add("t.biases", DType::BF16, {2, 1}, zeros(4));
  // Eight words are 64 codes of 4 bits, two groups of 32, hence two one-byte scales per row.
  writer.add("m.weight", DType::U32, {2, 8}, zeros(64));
  writer.add("m.scales", DType::U8, {2, 2}, zeros(4));
  writer.add("d.weight", DType::BF16, {3, 5}, zeros(30));
  // Asked to be quantized but has no scales: dense.
  writer.add("n.weight", DType::F32, {2, 2}, zeros(16));
  Checkpoint checkpoint = checkpoint_of(writer);
  // q, d and n have no entry and fall under the global settings; d and n still bind as dense
  // because they have no scales. The entry for m names only the mode, so its group size is 32, not
  // the global 64.
  Json config = Json::parse(R"({"quantization": {"group_size": 64, "bits": 4,
      "t": {"bits": 3, "group_size": 32}, "m": {"mode": "mxfp4"}}})");

  Linear q = bind_linear(checkpoint, config, "q", "q");
  EXPECT_EQ(q.name, "q");
  EXPECT_EQ(q.rows, 4096);
  EXPECT_EQ(q.cols, 4096);
  EXPECT_EQ(q.bits, 4);
  EXPECT_EQ(q.group_size, 64);
  EXPECT_EQ(q.scale_dtype, DType::F16);
  // The size counts codes, scales and biases: 8,388,608 bytes of codes plus 4096 * 64 groups with
  // two bytes each for scale and bias, 1,048,576 more.
  EXPECT_EQ(q.weight_bytes(), 4096u * 512 * 4 + 4096u * 64 * 4);
  Linear t = bind_linear(checkpoint, config, "t", "t");
  EXPECT_EQ(t.cols, 32);
  EXPECT_EQ(t.scale_dtype, DType::BF16);
  Linear m = bind_linear(checkpoint, config, "m", "m");
  EXPECT_EQ(m.mxfp4, 1);
  EXPECT_EQ(m.cols, 64);
  // The same address, not just equal bytes: binding makes no copy of the scales.
  EXPECT_EQ(m.mx_scales, checkpoint.get("m.scales").data);
  // 64 bytes of codes and 4 of scales; there are no biases to count.
  EXPECT_EQ(m.weight_bytes(), 2u * 8 * 4 + 2u * 2);
  Linear d = bind_linear(checkpoint, config, "d", "d");
  EXPECT_EQ(d.bits, 0);
  EXPECT_EQ(d.dense_dtype, DType::BF16);
  EXPECT_EQ(d.weight_bytes(), 30u);
  EXPECT_EQ(bind_linear(checkpoint, config, "n", "n").dense_dtype, DType::F32);
}

// Stacked experts share one 3-D tensor whose first dimension is the expert. Each bound matrix must
// start a whole number of experts into it, for codes, scales and dense values alike.
TEST(BindExpertLinearsTest, SplitsStackedExpertsByStride) {
  std::vector<testing::AffineWeights> experts;
  for (int e = 0; e < 8; ++e) {
    experts.push_back(testing::quantize_affine(testing::random_floats(4 * 128, e), 4, 128, 4, 64));
  }
  std::vector<testing::Mxfp4Weights> mx;
  for (int e = 0; e < 3; ++e) mx.push_back(testing::quantize_mxfp4(testing::random_floats(2 * 64, 50 + e), 2, 64));
  SafetensorsWriter writer;
  testing::add_affine_experts(writer, "e", ".weight", experts);
  testing::add_mxfp4_experts(writer, "x", ".weight", mx);
  writer.add("d.weight", DType::F16, {2, 3, 4}, zeros(2 * 3 * 4 * 2));
  // Deliberately 2-D, while the next tensor is 3-D with zero experts; each has its own refusal at
  // the end of the test.
  writer.add("flat.weight", DType::U32, {4, 8}, zeros(128));
  writer.add("none.weight", DType::F32, {0, 2, 2}, "");
  Checkpoint checkpoint = checkpoint_of(writer);
  Json config = Json::parse(R"({"quantization": {"group_size": 64, "bits": 4, "x": {"mode": "mxfp4"}}})");

  auto bound = bind_expert_linears(checkpoint, config, "e", "e", ".weight");
  ASSERT_EQ(bound.size(), 8u);
  EXPECT_EQ(bound[1].rows, 4);
  EXPECT_EQ(bound[1].cols, 128);
  // Compared in bytes: 128 codes of 4 bits take 16 words a row, so one expert of 4 rows takes 256
  // bytes.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(bound[1].codes) - reinterpret_cast<const std::uint8_t*>(bound[0].codes),
            4 * 16 * 4);
  // Counted in scales, not bytes: each expert has 4 rows of 2 groups, so the eighth starts 56
  // scales after the first.
  EXPECT_EQ(bound[7].scales - bound[0].scales, 7 * 4 * 2);
  std::vector<float> row(128), expected(128);
  // The last row of a later expert, so a wrong stride for codes, scales or biases would read
  // another expert's numbers.
  dequantize_row(bound[5], 3, row.data());
  for (int k = 0; k < 128; ++k) {
    int g = k / 64;
    // Codes fill each word from its low bits. Input 9 of row 3 is in word 3 * 16 + 1 = 49, shifted
    // down by 4 and masked to 4 bits.
    auto code = experts[5].words[static_cast<std::size_t>(3 * 16 + k / 8)] >> (4 * (k % 8)) & 15;
    // fma rounds once, and the rows are compared exactly, so a decoder that rounded the product
    // before adding the bias could fail here.
    expected[k] = std::fma(bf16_to_float(experts[5].scales[3 * 2 + g]), static_cast<float>(code),
                           bf16_to_float(experts[5].biases[3 * 2 + g]));
  }
  EXPECT_EQ(row, expected);

  auto mx_bound = bind_expert_linears(checkpoint, config, "x", "x", ".weight");
  ASSERT_EQ(mx_bound.size(), 3u);
  EXPECT_EQ(mx_bound[2].mx_scales - mx_bound[0].mx_scales, 2 * 2 * 2);
  auto dense = bind_expert_linears(checkpoint, Json::parse("{}"), "d", "d", ".weight");
  ASSERT_EQ(dense.size(), 2u);
  // Dense data is addressed in bytes: 12 F16 values of 2 bytes make 24.
  EXPECT_EQ(dense[1].dense - dense[0].dense, 3 * 4 * 2);

  EXPECT_EQ(error_of([&] { bind_expert_linears(checkpoint, config, "flat", "flat", ".weight"); }),
            "nerrin: flat: expert weights must be 3-D");
  EXPECT_EQ(error_of([&] { bind_expert_linears(checkpoint, config, "none", "none", ".weight"); }), "nerrin: none: no experts");
}

TEST(LoadVectorTest, ConvertsFloatTypesAndChecksCount) {
  SafetensorsWriter writer;
  const float f32[] = {1.5f, -2.0f};
  writer.add_f32("f", {2}, f32);
  // Little-endian 0x3F80, the upper half of the float 1.0. The shape {1, 1} shows that the element
  // count matters, not the rank.
  writer.add("b", DType::BF16, {1, 1}, std::string("\x80\x3F", 2));
  // The explicit length keeps the zero byte, which would otherwise end the string. 0x0001 is the
  // smallest F16 subnormal, 2^-24.
  writer.add("h", DType::F16, {1}, std::string("\x01\x00", 2));
  writer.add("i", DType::I32, {1}, zeros(4));
  writer.add("e", DType::I32, {0}, "");
  Checkpoint checkpoint = checkpoint_of(writer);
  float out[2] = {0, 0};
  load_vector(checkpoint, "f", 2, out);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], -2.0f);
  load_vector(checkpoint, "b", 1, out);
  EXPECT_EQ(out[0], 1.0f);
  load_vector(checkpoint, "h", 1, out);
  EXPECT_EQ(out[0], 0x1p-24f);
  // With no elements to convert the I32 type is accepted, although the same type with one element
  // is refused below.
  EXPECT_NO_THROW(load_vector(checkpoint, "e", 0, out));
  EXPECT_EQ(error_of([&] { load_vector(checkpoint, "f", 3, out); }), "nerrin: f: expected 3 elements");
  EXPECT_EQ(error_of([&] { load_vector(checkpoint, "i", 1, out); }), "i: unsupported vector dtype");
  EXPECT_EQ(error_of([&] { load_vector(checkpoint, "z", 1, out); }), "nerrin: checkpoint: missing tensor z");
}

TEST(Mxfp4Test, CodeValuesAndScales) {
  // The top bit of a code is its sign and the low three pick the magnitude: code 13 is 8 + 5, so
  // -3.
  const float values[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
  for (std::uint32_t code = 0; code < 16; ++code) EXPECT_EQ(mxfp4_value(code), values[code]);
  // Negative zero equals zero under ==, so the loop above cannot tell whether code 8 kept its
  // sign.
  EXPECT_TRUE(std::signbit(mxfp4_value(8)));
  EXPECT_EQ(mxfp4_scale(127), 1.0f);
  EXPECT_EQ(mxfp4_scale(128), 2.0f);
  EXPECT_EQ(mxfp4_scale(1), 0x1p-126f);
  // A scale byte e stands for 2^(e - 127). Placing the byte in a float's exponent field gives that
  // for 1 to 254, but would give zero for byte 0, whose value is subnormal.
  EXPECT_EQ(mxfp4_scale(0), 0x1p-127f);
  EXPECT_EQ(mxfp4_scale(254), 0x1p127f);
  EXPECT_TRUE(std::isinf(mxfp4_scale(255)));
}

TEST(DequantizeRowTest, DecodesEveryWidthFromPackedCodes) {
  for (DType scale_dtype : {DType::BF16, DType::F16}) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
      const std::int64_t rows = 3, cols = 128, group = 32;
      std::vector<std::uint32_t> codes(rows * cols);
      // The i / 5 term shifts the pattern, which would otherwise repeat every 2^bits inputs and
      // could hide a code read from the wrong place.
      for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint32_t>(i * 7 + i / 5) % (1u << bits);
      std::vector<float> scales(rows * cols / group), biases(scales.size());
      for (std::size_t g = 0; g < scales.size(); ++g) {
        // The 3 * 128 / 32 = 12 groups all get different scales and biases, so using a
        // neighbouring group's shows up.
        scales[g] = 0.25f + 0.125f * static_cast<float>(g);
        biases[g] = -1.0f + 0.5f * static_cast<float>(g);
      }
      auto m = testing::affine_from_codes(codes, rows, cols, bits, group, scales, biases, scale_dtype);
      SafetensorsWriter writer;
      testing::add_affine(writer, "p", m);
      Checkpoint checkpoint = checkpoint_of(writer);
      Json config = Json::parse(R"({"quantization": {"group_size": 32, "bits": )" + std::to_string(bits) + "}}");
      Linear linear = bind_linear(checkpoint, config, "p", "p");
      std::vector<float> row(cols);
      for (std::int64_t r = 0; r < rows; ++r) {
        dequantize_row(linear, r, row.data());
        // Groups are numbered across rows, four to a row: input 70 of row 2 uses group 2 * 4 + 70
        // / 32 = 10.
        for (std::int64_t k = 0; k < cols; ++k) {
          // Scales and biases are exact in both 16-bit forms.
          std::size_t g = static_cast<std::size_t>(r * (cols / group) + k / group);
          float expected = std::fma(scales[g], static_cast<float>(codes[r * cols + k]), biases[g]);
          ASSERT_EQ(row[k], expected) << bits << " bits, row " << r << ", input " << k;
        }
        // The last argument counts groups within the row, so group 1 of row r is entry r * 4 + 1.
        EXPECT_EQ(scale_value(linear, r, 1), scales[r * 4 + 1]);
        EXPECT_EQ(bias_value(linear, r, 1), biases[r * 4 + 1]);
      }
    }
  }
}

TEST(DequantizeRowTest, DecodesMxfp4AndDenseRows) {
  std::vector<std::uint8_t> codes(64);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i % 16);
  testing::Mxfp4Weights m;
  m.rows = 1;
  m.cols = 64;
  m.words = testing::pack_mxfp4_codes(codes, 1, 64);
  // Scale bytes 127 and 129 are 1 and 4, one for each group of 32 inputs.
  m.scales = {127, 129};
  SafetensorsWriter writer;
  testing::add_mxfp4(writer, "m", m);
  const float dense[] = {1, 2, 3, 4, 5, 6};
  writer.add_f32("d.weight", {2, 3}, dense);
  // Two little-endian F16 values, 0x3C00 for 1 and 0xC000 for -2; the length is given because of
  // the zero bytes.
  writer.add("h.weight", DType::F16, {1, 2}, std::string("\x00\x3C\x00\xC0", 4));
  Checkpoint checkpoint = checkpoint_of(writer);
  Json config = Json::parse(R"({"quantization": {"m": {"mode": "mxfp4"}}})");

  std::vector<float> row(64);
  dequantize_row(bind_linear(checkpoint, config, "m", "m"), 0, row.data());
  for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(row[k], (k < 32 ? 1.0f : 4.0f) * mxfp4_value(codes[k])) << k;
  // Worked out by hand, code 9 times scale 1, so this check does not lean on mxfp4_value as the
  // loop does.
  EXPECT_EQ(row[9], -0.5f);
  dequantize_row(bind_linear(checkpoint, config, "d", "d"), 1, row.data());
  // The buffer is longer than this matrix's 3 columns, and what follows them is left from the
  // previous row.
  EXPECT_EQ(std::vector<float>(row.begin(), row.begin() + 3), (std::vector<float>{4, 5, 6}));
  dequantize_row(bind_linear(checkpoint, config, "h", "h"), 0, row.data());
  EXPECT_EQ(row[0], 1.0f);
  EXPECT_EQ(row[1], -2.0f);
}

TEST(RowSliceTest, ViewsRowsAndRefusesOutOfRange) {
  auto m = testing::quantize_affine(testing::random_floats(6 * 64, 3), 6, 64, 4, 32);
  auto mx = testing::quantize_mxfp4(testing::random_floats(6 * 64, 4), 6, 64);
  SafetensorsWriter writer;
  testing::add_affine(writer, "a", m);
  testing::add_mxfp4(writer, "x", mx);
  std::vector<float> dense(6 * 4);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<float>(i);
  writer.add_f32("d.weight", {6, 4}, dense);
  Checkpoint checkpoint = checkpoint_of(writer);
  Json config = Json::parse(R"({"quantization": {"group_size": 32, "bits": 4, "x": {"mode": "mxfp4"}}})");

  for (const char* name : {"a", "x", "d"}) {
    Linear full = bind_linear(checkpoint, config, name, name);
    Linear slice = row_slice(full, 2, 4);
    EXPECT_EQ(slice.rows, 4);
    std::vector<float> a(full.cols), b(full.cols);
    // The slice starts at row 2, so its row 1 must decode to the same values as row 3 of the full
    // matrix.
    dequantize_row(full, 3, a.data());
    dequantize_row(slice, 1, b.data());
    EXPECT_EQ(a, b) << name;
    // An empty slice, a negative start and a slice past the end: rows 5 and 6 of a matrix whose
    // last row is 5.
    for (auto [first, count] : {std::pair{0, 0}, {-1, 2}, {5, 2}}) {
      EXPECT_EQ(error_of([&] { row_slice(full, first, count); }), std::string("nerrin: ") + name + ": row slice out of range");
    }
  }
}

TEST(DequantizeRowTest, QuantizedRandomWeightsStayNearOriginals) {
  for (int bits : {4, 8}) {
    auto weights = testing::random_floats(64, 11);
    auto m = testing::quantize_affine(weights, 1, 64, bits, 64);
    SafetensorsWriter writer;
    testing::add_affine(writer, "p", m);
    Checkpoint checkpoint = checkpoint_of(writer);
    // Only the bit width is given, so the group size comes from the default of 64, which matches
    // the one quantized above.
    Linear linear = bind_linear(checkpoint, Json::parse(R"({"quantization": {"bits": )" + std::to_string(bits) + "}}"), "p", "p");
    std::vector<float> row(64);
    dequantize_row(linear, 0, row.data());
    // The distance between neighbouring codes if a group's values span a width of 2. Rounding to
    // the nearest code costs up to half of it; the tolerance adds a little for scales and biases
    // stored in 16 bits. At 4 bits the step is 2 / 15, about 0.133, and the tolerance 0.1.
    float step = 2.0f / static_cast<float>((1 << bits) - 1);
    for (int k = 0; k < 64; ++k) EXPECT_NEAR(row[k], weights[k], step * 0.6f + 0.02f) << bits << " bits, input " << k;
  }
}

}  // namespace
}  // namespace nerrin
