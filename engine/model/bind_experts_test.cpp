// The three storage layouts of routed experts bind to the same matrices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/quant_packing.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::ExpertLayout;
using testing::TempDir;
using testing::TinyModel;
using testing::TinyTensor;

// Gate and up matrices are kWidth x kHidden and down matrices kHidden x kWidth. The numbers must
// agree with the test configurations, since the tensors built from them are loaded under those.
constexpr int64_t kExperts = 4, kWidth = 16, kHidden = 32;
const std::string kLayer = "model.layers.1";

// Expands a matrix to plain floats row by row, so matrices that come from different tensors, or
// from different places within one, can be compared by value alone.
std::vector<std::vector<float>> dequantized(const Linear& m) {
  std::vector<std::vector<float>> rows(static_cast<size_t>(m.rows), std::vector<float>(m.cols));
  for (int64_t r = 0; r < m.rows; ++r) dequantize_row(m, r, rows[r].data());
  return rows;
}

void expect_same_experts(const DecoderLayer& a, const DecoderLayer& b, const char* label) {
  // A mismatch returns from this helper before the loop can index past the end of b's experts; the
  // calling test itself carries on.
  ASSERT_EQ(a.expert_gate.size(), b.expert_gate.size()) << label;
  for (size_t e = 0; e < a.expert_gate.size(); ++e) {
    EXPECT_EQ(dequantized(a.expert_gate[e]), dequantized(b.expert_gate[e])) << label << " gate " << e;
    EXPECT_EQ(dequantized(a.expert_up[e]), dequantized(b.expert_up[e])) << label << " up " << e;
    EXPECT_EQ(dequantized(a.expert_down[e]), dequantized(b.expert_down[e])) << label << " down " << e;
  }
}

// Joining raw bytes is enough to stack tensors: the expert axis comes first and the data is
// row-major, so expert 1 starts right where expert 0 ends.
std::string concat(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// For expert 2 and "up_proj.weight" this gives model.layers.1.mlp.experts.2.up_proj.weight.
std::string per_expert(int64_t e, const char* proj) {
  return kLayer + ".mlp.experts." + std::to_string(e) + "." + proj;
}

TEST(BindExpertsTest, StackedFusedAndPerExpertLayoutsBindIdentically) {
  TinyModel reference(testing::kQwen3Moe, ExpertLayout::per_expert);
  TempDir ref_dir;
  reference.write(ref_dir.path());
  const auto ref = DecoderWeights::load(ref_dir.path(), "");

  // The same numbers in the stacked and the fused layouts.
  TinyModel stacked = reference;
  // Both variants start as copies of the reference, so everything except the experts stays byte
  // for byte the same.
  TinyModel fused = reference;
  std::vector<std::string> gates, ups, downs, gate_ups;
  for (int64_t e = 0; e < kExperts; ++e) {
    const std::string g = reference.tensors().at(per_expert(e, "gate_proj.weight")).bytes;
    const std::string u = reference.tensors().at(per_expert(e, "up_proj.weight")).bytes;
    gates.push_back(g);
    ups.push_back(u);
    downs.push_back(reference.tensors().at(per_expert(e, "down_proj.weight")).bytes);
    // Gate and up are joined within each expert, not all gates before all ups: of an expert's 32
    // rows, 0 to 15 are the gate and 16 to 31 the up matrix.
    gate_ups.push_back(g + u);
  }
  for (int32_t layer = 0; layer < 4; ++layer) {
    // Every layer gets layer 1's experts; only layer 1 is compared.
    const std::string x = "model.layers." + std::to_string(layer);
    for (int64_t e = 0; e < kExperts; ++e) {
      for (const char* proj : {"gate_proj.weight", "up_proj.weight", "down_proj.weight"}) {
        const std::string name = x + ".mlp.experts." + std::to_string(e) + "." + proj;
        // The separate tensors have to go, or the load could bind them and the comparison would
        // say nothing about the new layout.
        stacked.remove(name);
        fused.remove(name);
      }
    }
    // The shape must account for the joined bytes: 4 experts * 16 rows * 32 columns * 4 bytes =
    // 8192.
    stacked.put_raw(x + ".mlp.switch_mlp.gate_proj.weight", {DType::F32, {kExperts, kWidth, kHidden}, concat(gates)});
    stacked.put_raw(x + ".mlp.switch_mlp.up_proj.weight", {DType::F32, {kExperts, kWidth, kHidden}, concat(ups)});
    stacked.put_raw(x + ".mlp.switch_mlp.down_proj.weight", {DType::F32, {kExperts, kHidden, kWidth}, concat(downs)});
    fused.put_raw(x + ".mlp.experts.gate_up_proj", {DType::F32, {kExperts, 2 * kWidth, kHidden}, concat(gate_ups)});
    fused.put_raw(x + ".mlp.experts.down_proj", {DType::F32, {kExperts, kHidden, kWidth}, concat(downs)});
  }
  TempDir stacked_dir, fused_dir;
  stacked.write(stacked_dir.path());
  fused.write(fused_dir.path());
  // The loaded weights are a temporary that lives until the call returns, long enough for the
  // reference to its layer.
  expect_same_experts(ref->layers[1], DecoderWeights::load(stacked_dir.path(), "")->layers[1], "stacked");
  expect_same_experts(ref->layers[1], DecoderWeights::load(fused_dir.path(), "")->layers[1], "fused");
}

TEST(BindExpertsTest, QuantizedStackedAndPerExpertLayoutsBindIdentically) {
  const std::string config = testing::with_members(testing::kQwen3Moe, R"("quantization":{"group_size":16,"bits":4})");
  TinyModel per(config, ExpertLayout::per_expert);
  TinyModel stacked(config, ExpertLayout::stacked);
  struct Shape {
    const char* proj;
    int64_t rows, cols;
  };
  const Shape shapes[] = {{"gate_proj", kWidth, kHidden}, {"up_proj", kWidth, kHidden}, {"down_proj", kHidden, kWidth}};
  for (int32_t layer = 0; layer < 4; ++layer) {
    const std::string x = "model.layers." + std::to_string(layer);
    for (const Shape& s : shapes) {
      std::string words, scales, biases;
      for (int64_t e = 0; e < kExperts; ++e) {
        // The last argument group asks for 4 bits in groups of 16. Within a layer the number given
        // to random_floats differs by expert (101, 104, 107 and 110 in layer 1), so experts bound
        // in the wrong order would show up.
        const auto q = testing::quantize_affine(
            testing::random_floats(static_cast<size_t>(s.rows * s.cols), 100 + e * 3 + layer), s.rows, s.cols, 4, 16);
        const std::string name = x + ".mlp.experts." + std::to_string(e) + "." + s.proj;
        per.remove(name + ".weight");
        // A 32-bit word holds eight 4-bit values, so 32 columns take 4 words and 16 columns take
        // 2. Scales and biases have one entry per group of 16 columns: 2 and 1.
        per.put_raw(name + ".weight", {DType::U32, {s.rows, s.cols / 8}, testing::raw_bytes(q.words)});
        per.put_raw(name + ".scales", {DType::BF16, {s.rows, s.cols / 16}, testing::raw_bytes(q.scales)});
        per.put_raw(name + ".biases", {DType::BF16, {s.rows, s.cols / 16}, testing::raw_bytes(q.biases)});
        words += testing::raw_bytes(q.words);
        scales += testing::raw_bytes(q.scales);
        biases += testing::raw_bytes(q.biases);
      }
      const std::string base = x + ".mlp.switch_mlp." + s.proj;
      // Stacking only adds the expert axis in front; the gate's words, for instance, become [4,
      // 16, 4].
      stacked.put_raw(base + ".weight", {DType::U32, {kExperts, s.rows, s.cols / 8}, words});
      stacked.put_raw(base + ".scales", {DType::BF16, {kExperts, s.rows, s.cols / 16}, scales});
      stacked.put_raw(base + ".biases", {DType::BF16, {kExperts, s.rows, s.cols / 16}, biases});
    }
  }
  TempDir per_dir, stacked_dir;
  per.write(per_dir.path());
  stacked.write(stacked_dir.path());
  const auto a = DecoderWeights::load(per_dir.path(), "");
  const auto b = DecoderWeights::load(stacked_dir.path(), "");
  // Equal floats alone would not show that the stacked weights stayed quantized, so the bit width
  // of the last expert is checked too.
  EXPECT_EQ(b->layers[1].expert_gate[3].bits, 4);
  expect_same_experts(a->layers[1], b->layers[1], "quantized");
  // Compares the storage counted for the two layouts, which the value comparison above cannot see.
  EXPECT_EQ(a->matrix_bytes(), b->matrix_bytes());
}

TEST(BindExpertsTest, ExtraPerExpertTensorsAreIgnoredAndFusedWins) {
  // One expert more than the configuration names binds the first four.
  TinyModel extra(testing::kQwen3Moe, ExpertLayout::per_expert);
  // Index 4 is a fifth expert, complete with all three matrices, so nothing but the configured
  // count can exclude it.
  for (const char* proj : {"gate_proj.weight", "up_proj.weight"}) extra.put(per_expert(4, proj), {kWidth, kHidden});
  extra.put(per_expert(4, "down_proj.weight"), {kHidden, kWidth});
  TempDir dir;
  extra.write(dir.path());
  EXPECT_EQ(DecoderWeights::load(dir.path(), "")->layers[1].expert_gate.size(), 4u);

  // A fused tensor beside stacked ones is the one bound.
  TinyModel both(testing::kQwen3Moe, ExpertLayout::fused);
  for (int32_t layer = 0; layer < 4; ++layer) {
    // With 3 rows instead of 16 this tensor does not fit the configured width, so the load has to
    // pass it by.
    both.put("model.layers." + std::to_string(layer) + ".mlp.switch_mlp.gate_proj.weight", {kExperts, 3, kHidden});
  }
  TempDir dir2;
  both.write(dir2.path());
  const auto w = DecoderWeights::load(dir2.path(), "");
  // A bound matrix keeps the name of the tensor it came from, which tells the two sources apart.
  EXPECT_EQ(w->layers[1].expert_gate[0].name, kLayer + ".mlp.experts.gate_up_proj");

  // Stacked biases bind when the configuration asks for them.
  TinyModel biased(testing::kGptOss);
  // Read from the model in memory before it is written. The biases of all experts are compared as
  // one flat vector.
  const std::vector<float> stored = biased.values("model.layers.0.mlp.switch_mlp.up_proj.bias");
  TempDir dir3;
  biased.write(dir3.path());
  EXPECT_EQ(DecoderWeights::load(dir3.path(), "")->layers[0].expert_up_bias, stored);
}

}  // namespace
}  // namespace nerrin
