// Folding a LoRA adapter into bound weights: the merged matrix is
// W + scale · (A·B)ᵀ over the dequantized base, untouched matrices keep their
// quantized views, and a file that does not fit changes nothing.
#include "engine/model/lora_adapter.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"
#include "engine/testing/quant_packing.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

using testing::TempDir;

// A 4-bit model makes the base matrices quantized, so a merge has to expand them before adding
// anything.
std::shared_ptr<DecoderWeights> tiny(const TempDir& dir) {
  testing::TinyDecoderSpec spec;
  spec.bits = 4;
  spec.group_size = 32;
  testing::write_tiny_decoder(dir.path(), spec);
  return DecoderWeights::load(dir.path(), "");
}

// Goes through dequantize_row for quantized and dense matrices alike, so rows from before and
// after a merge compare directly.
std::vector<float> rowOf(const Linear& m, std::int64_t row) {
  std::vector<float> out(static_cast<std::size_t>(m.cols));
  dequantize_row(m, row, out.data());
  return out;
}

// Recomputes one row of the product by hand and compares it with the merged matrix, then checks
// that neighbouring matrices were left alone.
TEST(LoraAdapterTest, TheAdaptedMatrixIsTheBasePlusTheScaledLowRankProduct) {
  TempDir dir;
  const auto weights = tiny(dir);
  // Taken as a copy, because the merge rewrites the Linear inside the layer and a reference would
  // then show the merged matrix.
  const Linear base = weights->layers[1].v_proj;
  const std::int64_t in = base.cols, out = base.rows, rank = 2;
  const std::vector<float> a = testing::random_floats(static_cast<std::size_t>(in * rank), 5);
  const std::vector<float> b = testing::random_floats(static_cast<std::size_t>(rank * out), 6);
  testing::SafetensorsWriter file;
  file.add_f32("model.layers.1.self_attn.v_proj.lora_a", {in, rank}, a);
  file.add_f32("model.layers.1.self_attn.v_proj.lora_b", {rank, out}, b);
  file.write(dir.path() + "/adapter.safetensors");

  const std::vector<float> before = rowOf(base, 3);
  const std::uint32_t* untouched = weights->layers[1].q_proj.codes;
  merge_lora_adapter(*weights, dir.path() + "/adapter.safetensors", 10.0f);
  const Linear& merged = weights->layers[1].v_proj;
  EXPECT_EQ(merged.bits, 0);
  EXPECT_EQ(merged.dense_dtype, DType::F32);
  const std::vector<float> after = rowOf(merged, 3);
  for (std::int64_t col = 0; col < in; ++col) {
    double delta = 0;
    // Row 3 of the output picks column 3 of b: with rank 2 the delta is a[2·col]·b[3] + a[2·col +
    // 1]·b[out + 3]. Scaling in double and narrowing once follows the same steps as the merge.
    for (std::int64_t r = 0; r < rank; ++r)
      delta += static_cast<double>(a[col * rank + r]) * static_cast<double>(b[r * out + 3]);
    EXPECT_FLOAT_EQ(after[col], before[col] + static_cast<float>(10.0 * delta)) << col;
  }
  // One check covers another projection of the same layer, the other the same projection of a
  // different layer.
  EXPECT_EQ(weights->layers[1].q_proj.codes, untouched);
  EXPECT_EQ(weights->layers[0].v_proj.bits, 4);
}

// The cases share one set of weights, so a change left behind by one refused file would also show
// up in those after it.
TEST(LoraAdapterTest, AFileThatDoesNotFitIsRefusedAndChangesNothing) {
  TempDir dir;
  const auto weights = tiny(dir);
  const std::int64_t in = weights->layers[0].q_proj.cols, out = weights->layers[0].q_proj.rows;
  // Sized for the largest tensor below, which has rank 2 along the longer side of the matrix, so
  // each shape can take its values from the front.
  const std::vector<float> ones(static_cast<std::size_t>(std::max(in, out) * 2), 1.0f);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> tensors;
    const char* message;
  };
  const std::string q = "model.layers.0.self_attn.q_proj";
  // Each case breaks a single rule. The last one contains a complete, fitting pair next to a stray
  // tensor, which shows that a valid pair is not merged when something else in the file is
  // refused.
  const Case cases[] = {
      {"one half of a pair", {{q + ".lora_a", {in, 2}}}, "needs both lora_a and lora_b"},
      {"a matrix the model lacks", {{"model.layers.7.self_attn.q_proj.lora_a", {in, 2}},
                                    {"model.layers.7.self_attn.q_proj.lora_b", {2, out}}}, "no adaptable matrix"},
      {"shapes that do not fit", {{q + ".lora_a", {in, 2}}, {q + ".lora_b", {2, out - 1}}}, "lora_a must be"},
      {"another tensor", {{q + ".lora_a", {in, 2}}, {q + ".lora_b", {2, out}}, {q + ".weight", {2}}},
       "unexpected tensor"},
  };
  int index = 0;
  for (const Case& c : cases) {
    testing::SafetensorsWriter file;
    for (const auto& [name, shape] : c.tensors) {
      std::int64_t count = 1;
      for (std::int64_t d : shape) count *= d;
      file.add_f32(name, shape, std::span<const float>(ones.data(), static_cast<std::size_t>(count)));
    }
    const std::string path = dir.path() + "/bad-" + std::to_string(index++) + ".safetensors";
    file.write(path);
    EXPECT_NE(testing::error_of([&] { merge_lora_adapter(*weights, path, 10.0f); }).find(c.message), std::string::npos)
        << c.name;
    // The quantized width and the empty list together show that neither the matrix nor the
    // weights' own storage was touched.
    EXPECT_EQ(weights->layers[0].q_proj.bits, 4) << c.name;
    EXPECT_TRUE(weights->adapted_matrices.empty()) << c.name;
  }
}

}  // namespace
}  // namespace nerrin
