/*
 * Checks weight maps from file to module: saving and reading back, the choice and order of files,
 * bit widths worked out from shapes, and strict loading with dequantisation. Most cases write real
 * safetensors files into a temporary folder and read them through loadArrays, so the mapped reader
 * takes part. The module cases load into TinyModule, whose tensors start at zero so that a refused
 * load can be seen to have changed nothing. Packed layers come from the engine's testing helpers,
 * and the expected values are recomputed one by one with scalar arithmetic.
 */
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "platform/array/array_module.h"
#include "engine/core/half.h"
#include "engine/testing/quant_packing.h"
#include "engine/testing/safetensors_writer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::array {
namespace {

namespace nt = nerrin::testing;

std::vector<std::uint8_t> asBytes(const std::string& raw) { return {raw.begin(), raw.end()}; }

template <class T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  return asBytes(nt::raw_bytes(values));
}

// Converts to float32 first, so results of any compute type can be compared with plain vectors.
std::vector<float> floatsOf(const at::Tensor& tensor) {
  const at::Tensor flat = tensor.to(at::kFloat).contiguous();
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

// One linear layer and a norm, the smallest module with the layer kinds that
// loading treats differently.
struct TinyModule {
  at::Tensor weight, bias, norm;
  Module module;
  // The module keeps the addresses of these members, so a TinyModule is built in place and not
  // copied or moved. Its bias has one entry per row and its norm one per column.
  TinyModule(std::int64_t rows, std::int64_t cols)
      : weight(at::zeros({rows, cols})), bias(at::zeros({rows})), norm(at::zeros({cols})) {
    module.registerParameter("proj.weight", &weight);
    module.registerParameter("proj.bias", &bias);
    module.registerParameter("norm.weight", &norm);
  }
};

TEST(WeightsTest, SaveThenLoadKeepsTypesShapesAndBytes) {
  testing::TempDir dir("array-weights");
  Weights weights;
  // Negative zero equals zero as a number, so only the byte comparison below would notice a lost
  // sign.
  const std::vector<float> f32 = {1.5f, -2.25f, 3.0e-8f, 65504.0f, -0.0f, 7.0f};
  // The raw patterns are the edges of half precision: 0x7bff is the largest finite value, 65504,
  // and 0x0001 the smallest subnormal.
  const std::vector<std::uint16_t> f16 = {nt::float_to_f16(0.5f), nt::float_to_f16(-1.0f), 0x7bff, 0x0001};
  const std::vector<std::uint16_t> bf16 = {nt::float_to_bf16(3.0f), nt::float_to_bf16(-0.125f), 0x7f80};
  // Values with the top bit set are negative in the int32 tensor that holds them; they must come
  // back with the same bits and still as uint32.
  const std::vector<std::uint32_t> u32 = {0u, 1u, 0x80000000u, 0xffffffffu, 0xdeadbeefu};
  weights.set("a.f32", ElementType::float32, {2, 3}, bytesOf(f32));
  weights.set("b.f16", ElementType::float16, {4}, bytesOf(f16));
  weights.set("c.bf16", ElementType::bfloat16, {1, 3}, bytesOf(bf16));
  weights.set("d.u32", ElementType::uint32, {5}, bytesOf(u32));
  // An array with a zero dimension has a shape but no bytes, so its start and end offsets in the
  // file are equal.
  weights.set("e.empty", ElementType::float32, {0, 4}, {});
  std::filesystem::create_directories(dir / "component");
  saveArrays(dir / "component" / "model.safetensors", weights);

  const Weights loaded = loadArrays(dir / "component");
  ASSERT_EQ(loaded.keys(), weights.keys());
  for (const std::string& key : weights.keys()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(loaded.info(key).type, weights.info(key).type);
    EXPECT_EQ(loaded.info(key).shape, weights.info(key).shape);
    EXPECT_EQ(loaded.bytes(key), weights.bytes(key));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "component"), {}), 1) << "temporary file left";
}

TEST(WeightsTest, FilesAreReadInNameOrderAndTheFirstKeyWins) {
  testing::TempDir dir("array-weights");
  // The file that sorts second is written first, so creation order can't produce the expected
  // result by accident.
  nt::SafetensorsWriter second;
  second.add_f32("shared", {1}, std::vector<float>{2.0f});
  second.add_f32("only.second", {1}, std::vector<float>{22.0f});
  second.write((dir / "model-00002-of-00002.safetensors").string());
  nt::SafetensorsWriter first;
  first.add_f32("shared", {1}, std::vector<float>{1.0f});
  first.write((dir / "model-00001-of-00002.safetensors").string());
  // Neither an index nor another case of the extension is a weights file.
  nt::write_binary_file((dir / "model.safetensors.index.json").string(), "{}");
  // The content is no safetensors data, so opening this file by mistake would throw instead of
  // passing unnoticed.
  nt::write_binary_file((dir / "weights.SAFETENSORS").string(), "not read");

  const Weights weights = loadArrays(dir.path());
  EXPECT_EQ(weights.keys(), (std::vector<std::string>{"only.second", "shared"}));
  EXPECT_EQ(weights.bytes("shared"), bytesOf(std::vector<float>{1.0f}));
}

TEST(WeightsTest, FolderWithoutWeightsIsAMissingComponent) {
  testing::TempDir dir("array-weights");
  std::filesystem::create_directories(dir / "text_encoder");
  nt::write_binary_file((dir / "text_encoder" / "model.safetensors.index.json").string(), "{}");
  nt::write_binary_file((dir / "text_encoder" / "weights.SAFETENSORS").string(), "x");
  try {
    loadArrays(dir / "text_encoder");
    FAIL() << "loaded a folder without weights";
  } catch (const LoadError& error) {
    // Equality covers kind and subject only, not the message text.
    EXPECT_EQ(error, LoadError(LoadError::Kind::missingComponent, "text_encoder", ""));
  }
  // A folder that does not exist fails while being listed, before the missing-component check is
  // reached.
  EXPECT_THROW(loadArrays(dir / "absent"), std::filesystem::filesystem_error);
}

TEST(WeightsTest, MalformedFileIsUnreadable) {
  testing::TempDir dir("array-weights");
  // The JSON header breaks off inside its first entry, so the reader fails while parsing and its
  // error must arrive as a LoadError.
  nt::write_binary_file((dir / "model.safetensors").string(), nt::safetensors_bytes("{\"w\":{\"dtype\":\"F32\"", ""));
  try {
    loadArrays(dir.path());
    FAIL() << "read a malformed file";
  } catch (const LoadError& error) {
    EXPECT_EQ(error.kind(), LoadError::Kind::unreadableFile);
    EXPECT_EQ(error.subject(), "model.safetensors");
  }
}

TEST(QuantizedBitsTest, FollowsFromTheShapes) {
  struct Case {
    std::int64_t words, scales;
    int bits;
  };
  // Each width is words * 32 / (scales * 64): 6 words and 1 scale give 192 / 64 = 3. In the
  // overflow rows one factor is small enough to pass the positive check, while the other exceeds
  // 64 bits once multiplied.
  const Case cases[] = {
      {512, 64, 4}, {1024, 64, 8}, {4, 1, 2}, {6, 1, 3}, {10, 1, 5}, {12, 1, 6},
      {14, 1, 0},                        // 7 bits is no affine width
      {11, 1, 0},                        // 5.5 bits: the words are not filled exactly
      {512, 0, 0}, {0, 64, 0},           // empty dimensions
      {INT64_MAX / 16, 1, 0}, {1, INT64_MAX / 32, 0},  // overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.words) + "/" + std::to_string(c.scales));
    EXPECT_EQ(quantizedBits(c.words, c.scales), c.bits);
  }
}

TEST(ModuleLoadTest, DequantisesEveryWidthLikeTheScalarFormula) {
  struct Case {
    int bits;
    std::int64_t rows, cols;
  };
  // The last case spans more than one slice of rows.
  for (const auto& [bits, rows, cols] :
       {Case{2, 3, 128}, Case{3, 3, 128}, Case{4, 3, 128}, Case{5, 3, 128}, Case{6, 3, 128}, Case{8, 3, 128},
        Case{4, 16400, 64}}) {
    SCOPED_TRACE("bits " + std::to_string(bits) + " rows " + std::to_string(rows));
    // Seeding with the width makes each case repeatable while giving the widths different codes.
    std::mt19937 random(static_cast<unsigned>(bits));
    std::vector<std::uint32_t> codes(rows * cols);
    // The mask keeps codes within the width, so every pattern up to all ones can occur.
    for (auto& code : codes) code = random() & ((1u << bits) - 1);
    const std::size_t groups = rows * cols / kQuantizationGroupSize;
    const std::vector<float> scales = nt::random_floats(groups, 7 + bits, 0.01f, 0.5f);
    const std::vector<float> biases = nt::random_floats(groups, 11 + bits, -1.0f, 1.0f);
    const nt::AffineWeights packed = nt::affine_from_codes(codes, rows, cols, bits, 64, scales, biases);

    testing::TempDir dir("array-weights");
    nt::SafetensorsWriter writer;
    nt::add_affine(writer, "proj", packed);
    // Loading is strict, so the two parameters this case does not examine must be supplied as
    // well.
    writer.add_f32("proj.bias", {rows}, std::vector<float>(rows, 0.5f));
    writer.add_f32("norm.weight", {cols}, std::vector<float>(cols, 1.0f));
    writer.write((dir / "model.safetensors").string());

    TinyModule tiny(rows, cols);
    loadModule(tiny.module, loadArrays(dir.path()), at::kFloat);
    const std::vector<float> got = floatsOf(tiny.weight);
    ASSERT_EQ(got.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // Dividing the flat index works across rows because the column counts are multiples of the
      // group size, so no group spans two rows.
      const std::size_t group = i / kQuantizationGroupSize;
      // The expectation starts from the packed bfloat16 scale and bias, not the float32 originals,
      // which lost precision when stored.
      const float scale = nerrin::bf16_to_float(packed.scales[group]);
      const float bias = nerrin::bf16_to_float(packed.biases[group]);
      const float expected = scale * static_cast<float>(codes[i]) + bias;
      // Exact equality is fair: a bfloat16 scale has 8 significant bits and a code at most 8, so
      // their product fits float32 exactly and only the addition rounds.
      ASSERT_EQ(got[i], expected) << "element " << i;
    }
  }
}

TEST(ModuleLoadTest, ConvertsFloatArraysToTheComputeTypeOnly) {
  testing::TempDir dir("array-weights");
  constexpr std::int64_t rows = 2, cols = 64;
  const std::vector<float> weight = nt::random_floats(rows * cols, 3);
  const nt::AffineWeights packed = nt::quantize_affine(weight, rows, cols, 4, 64);
  nt::SafetensorsWriter writer;
  nt::add_affine(writer, "proj", packed);
  std::vector<std::uint16_t> bias = {nt::float_to_bf16(0.25f), nt::float_to_bf16(-4.0f)};
  writer.add("proj.bias", nerrin::DType::BF16, {rows}, nt::raw_bytes(bias));
  writer.add_f32("norm.weight", {cols}, std::vector<float>(cols, 1.5f));
  writer.write((dir / "model.safetensors").string());

  Weights weights = loadArrays(dir.path());
  // Taken before the weights are moved into loadModule, so the later comparison shows whether the
  // same memory reached the module.
  const void* mappedBias = weights.impl().arrays.at("proj.bias").tensor.data_ptr();
  TinyModule tiny(rows, cols);
  loadModule(tiny.module, std::move(weights), at::kBFloat16);
  EXPECT_EQ(tiny.norm.scalar_type(), at::kBFloat16);  // float32 -> compute type
  // 1.5, like the bias values 0.25 and -4, is exact in bfloat16, so the conversion can be compared
  // without a tolerance.
  EXPECT_EQ(floatsOf(tiny.norm), std::vector<float>(cols, 1.5f));
  EXPECT_EQ(tiny.weight.scalar_type(), at::kBFloat16);  // dequantised
  EXPECT_EQ(tiny.bias.data_ptr(), mappedBias);          // already the compute type: no copy at all
  EXPECT_EQ(floatsOf(tiny.bias), (std::vector<float>{0.25f, -4.0f}));
}

TEST(ModuleLoadTest, StrictUpdateRefusesWeightsThatDoNotFit) {
  constexpr std::int64_t rows = 2, cols = 64;
  using Kind = ModuleUpdateError::Kind;
  struct Case {
    const char* name;
    std::function<void(nt::SafetensorsWriter&)> edit;
    Kind kind;
    std::string key;
  };
  // Writes a set that fits TinyModule unless told otherwise; each case then departs from it in one
  // respect, so only one kind of error can apply.
  const auto full = [](nt::SafetensorsWriter& w, bool withNorm, std::int64_t normSize) {
    w.add_f32("proj.weight", {rows, cols}, std::vector<float>(rows * cols, 1.0f));
    w.add_f32("proj.bias", {rows}, std::vector<float>(rows, 1.0f));
    if (withNorm) w.add_f32("norm.weight", {normSize}, std::vector<float>(normSize, 1.0f));
  };
  const std::vector<Case> cases = {
      {"missing parameter", [&](auto& w) { full(w, false, cols); }, Kind::missingKey, "norm.weight"},
      {"extra key",
       [&](auto& w) {
         full(w, true, cols);
         w.add_f32("pooler.weight", {1}, std::vector<float>{1.0f});
       },
       Kind::extraKey, "pooler.weight"},
      {"shape", [&](auto& w) { full(w, true, cols + 1); }, Kind::shapeMismatch, "norm.weight"},
      {"scales without a weight",
       [&](auto& w) {
         // There is no "other.weight", so the scales are not taken for a quantized layer and fail
         // as an unknown key instead.
         full(w, true, cols);
         w.add_f32("other.scales", {2, 1}, std::vector<float>{1.0f, 1.0f});
       },
       Kind::extraKey, "other.scales"},
      {"seven-bit layer",
       [&](auto& w) {
         // 14 words are 448 bits for the 64 inputs of one group, which divides evenly to 7, so it
         // is the list of known widths that refuses it.
         w.add("proj.weight", nerrin::DType::U32, {rows, 14}, std::string(rows * 14 * 4, '\0'));
         w.add_f32("proj.scales", {rows, 1}, std::vector<float>(rows, 1.0f));
         w.add_f32("proj.biases", {rows, 1}, std::vector<float>(rows, 0.0f));
         w.add_f32("proj.bias", {rows}, std::vector<float>(rows, 1.0f));
         w.add_f32("norm.weight", {cols}, std::vector<float>(cols, 1.0f));
       },
       Kind::invalidQuantization, "proj"},
      {"quantized layer without biases",
       [&](auto& w) {
         // 8 words for one group give a valid 4 bits, which leaves the absent biases as the only
         // reason to refuse. The key reported is the layer's prefix, not one of its arrays.
         w.add("proj.weight", nerrin::DType::U32, {rows, 8}, std::string(rows * 8 * 4, '\0'));
         w.add_f32("proj.scales", {rows, 1}, std::vector<float>(rows, 1.0f));
         w.add_f32("proj.bias", {rows}, std::vector<float>(rows, 1.0f));
         w.add_f32("norm.weight", {cols}, std::vector<float>(cols, 1.0f));
       },
       Kind::invalidQuantization, "proj"},
      {"integer array for a float parameter",
       [&](auto& w) {
         // The shape matches the parameter and no scales are present, so the array gets past the
         // quantisation and shape checks and fails on its integer type.
         w.add("proj.weight", nerrin::DType::I32, {rows, cols}, std::string(rows * cols * 4, '\0'));
         w.add_f32("proj.bias", {rows}, std::vector<float>(rows, 1.0f));
         w.add_f32("norm.weight", {cols}, std::vector<float>(cols, 1.0f));
       },
       Kind::unsupportedElementType, "proj.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("array-weights");
    nt::SafetensorsWriter writer;
    c.edit(writer);
    writer.write((dir / "model.safetensors").string());
    TinyModule tiny(rows, cols);
    try {
      loadModule(tiny.module, loadArrays(dir.path()), at::kFloat);
      // Records the failure without leaving the function, so the check below and the remaining
      // cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const ModuleUpdateError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.key(), c.key);
    }
    // The weight was built as zeros and the files that supply a float weight fill it with ones, so
    // an assignment made before the error would show here.
    EXPECT_EQ(floatsOf(tiny.weight), std::vector<float>(rows * cols, 0.0f)) << "module changed";
  }
}

}  // namespace
}  // namespace tolvane::array
