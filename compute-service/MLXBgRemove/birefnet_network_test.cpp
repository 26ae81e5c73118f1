// The checkpoint's preparation and the network's building blocks, then the
// whole network over a small checkpoint in the real layout.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "compute-service/MLXBgRemove/birefnet_checkpoint_test_support.h"
#include "compute-service/MLXBgRemove/birefnet_tensors.h"
#include "platform/array/array_module.h"

namespace tolvane::birefnet {
namespace {

const bool kOneComputeThread = (testing::useOneComputeThread(), true);

using testing::CheckpointShapes;

// Built once and shared as const; tests hand Weights::prepare() a copy and make their changes
// there.
const array::Weights& tinyCheckpoint() {
  static const array::Weights checkpoint = testing::randomCheckpoint(CheckpointShapes::tiny(), 11);
  return checkpoint;
}

array::Weights copyOf(const array::Weights& source) {
  array::Weights copy;
  for (const std::string& key : source.keys()) {
    const array::Weights::Info info = source.info(key);
    copy.set(key, info.type, info.shape, source.bytes(key));
  }
  return copy;
}

// Runs `f` and returns the GraphError it throws. Without one the test is already marked failed,
// and invalidInput() is only a filler, so a caller that expects invalidInput() still fails.
template <class F>
GraphError graphError(F&& f) {
  try {
    f();
  } catch (const GraphError& error) {
    return error;
  }
  ADD_FAILURE() << "no GraphError";
  return GraphError::invalidInput();
}

TEST(BiRefNetWeightsTest, TheCheckpointHasExactly754TensorsCountedBeforeAnythingIsDropped) {
  EXPECT_EQ(tinyCheckpoint().size(), 754u);
  array::Weights fewer = copyOf(tinyCheckpoint());
  fewer.impl().arrays.erase("decoder.conv_ms_spvn_2.bias");
  EXPECT_EQ(graphError([&] { Weights::prepare(std::move(fewer)); }), GraphError::unexpectedCheckpoint(753));
  array::Weights more = copyOf(tinyCheckpoint());
  const std::int64_t one = 1;
  // Keys with this suffix are dropped during preparation, yet the error reports 755, which shows
  // that the count is taken first.
  more.set("extra.num_batches_tracked", array::ElementType::int64, {},
           std::span(reinterpret_cast<const std::uint8_t*>(&one), sizeof one));
  const GraphError error = graphError([&] { Weights::prepare(std::move(more)); });
  EXPECT_EQ(error, GraphError::unexpectedCheckpoint(755));
  EXPECT_STREQ(error.what(), "BiRefNet checkpoint has 755 tensors, expected 754");
}

TEST(BiRefNetWeightsTest, PreparationFixesTypesAndLayoutsAndFoldsEveryBatchNorm) {
  const Weights weights = Weights::prepare(copyOf(tinyCheckpoint()));
  const auto& arrays = weights.impl().arrays;
  for (const auto& [key, tensor] : arrays) EXPECT_EQ(key.find("num_batches_tracked"), std::string::npos) << key;
  const at::Tensor& index = arrays.at("bb.layers.0.blocks.0.attn.relative_position_index");
  EXPECT_EQ(index.scalar_type(), at::kInt);
  EXPECT_EQ(index.sizes(), (at::IntArrayRef{144, 144}));
  // 4-D kernels become [out, kh, kw, in], in and out of the backbone.
  const at::Tensor& embed = arrays.at("bb.patch_embed.proj.weight");
  EXPECT_EQ(embed.sizes(), (at::IntArrayRef{8, 4, 4, 3}));
  EXPECT_EQ(embed.scalar_type(), at::kFloat);
  const auto source = tinyCheckpoint().floats("bb.patch_embed.proj.weight");  // [8, 3, 4, 4]
  // Element [5][2][1][0] in the new layout is [5][0][2][1] in the stored [out, in, kh, kw] order,
  // at flat offset ((5·3 + 0)·4 + 2)·4 + 1 = 249.
  EXPECT_FLOAT_EQ(embed[5][2][1][0].item<float>(), source[((5 * 3 + 0) * 4 + 2) * 4 + 1]);
  EXPECT_EQ(arrays.at("decoder.conv_out1.0.weight").sizes(), (at::IntArrayRef{1, 1, 1, 8 + 4}));
  EXPECT_EQ(arrays.at("bb.layers.0.blocks.0.attn.qkv.weight").sizes(), (at::IntArrayRef{24, 8}));  // not transposed
  std::size_t folded = 0;
  for (const auto& [key, tensor] : arrays) {
    if (!key.ends_with(".running_var")) continue;
    // 12 is the length of ".running_var"; what remains is the module's name, under which the other
    // parts are looked up.
    const std::string m = key.substr(0, key.size() - 12);
    for (const char* part : {".scale", ".shift", ".weight", ".bias", ".running_mean", ".running_var"})
      EXPECT_TRUE(arrays.count(m + part)) << m << part;
    // Folding precomputes weight / sqrt(variance + 0.00001) as the scale, while the four source
    // tensors stay available beside it.
    const at::Tensor expected = arrays.at(m + ".weight") / at::sqrt(tensor + 0.00001);
    EXPECT_TRUE(at::allclose(arrays.at(m + ".scale"), expected)) << m;
    ++folded;
  }
  EXPECT_EQ(folded, 5u * 8 + 3);  // five decoder blocks of 8 batch norms, three gates
}

TEST(BiRefNetWeightsTest, AFoldedBatchNormOfZeroVarianceScalesByTheEpsilon) {
  array::Weights checkpoint = copyOf(tinyCheckpoint());
  const std::string m = "decoder.gdt_convs_2.1";
  const std::vector<float> zeros(4, 0.0f), ones(4, 1.0f);
  checkpoint.set(m + ".running_var", {4}, zeros);
  checkpoint.set(m + ".running_mean", {4}, zeros);
  checkpoint.set(m + ".weight", {4}, ones);
  checkpoint.set(m + ".bias", {4}, zeros);
  const Weights weights = Weights::prepare(std::move(checkpoint));
  // 1 / sqrt(0.00001) = 316.2278: the epsilon keeps the scale finite when the variance is 0. Mean
  // and bias are 0, so the shift must be 0 as well.
  EXPECT_NEAR(require(weights, m + ".scale")[0].item<float>(), 316.2278f, 1e-3f);
  EXPECT_EQ(require(weights, m + ".shift")[0].item<float>(), 0.0f);
}

TEST(BiRefNetWeightsTest, ABatchNormWithoutItsMeanIsNamedByItsModule) {
  array::Weights checkpoint = copyOf(tinyCheckpoint());
  // The error must name the batch norm's module, not the tensor key removed here. Without the
  // filler added below, the count of 753 would be reported first.
  checkpoint.impl().arrays.erase("squeeze_module.0.bn_in.running_mean");
  const std::vector<float> filler(1, 0.0f);
  checkpoint.set("unused.filler", {1}, filler);  // keeps the count at 754
  EXPECT_EQ(graphError([&] { Weights::prepare(std::move(checkpoint)); }),
            GraphError::missingTensor("squeeze_module.0.bn_in"));
}

TEST(BiRefNetBlocksTest, TheShiftMaskSeparatesTheNineRegionsOfTheRolledGrid) {
  // A 24×24 grid has four 12×12 windows, and each slice relates the 144 tokens of one window to
  // each other. Rolling splits rows and columns into 0-11, 12-17 and 18-23, which makes 3·3 = 9
  // regions; window 0 lies wholly in one of them, so nothing in it is masked.
  const at::Tensor mask = shiftMask(24, 24);
  ASSERT_EQ(mask.sizes(), (at::IntArrayRef{4, 144, 144}));
  EXPECT_EQ(mask[0].abs().max().item<float>(), 0.0f);
  // Window 3 holds four regions (rows 12-17 / 18-23 × columns 12-17 / 18-23).
  const auto token = [](int r, int c) { return r * 12 + c; };
  // 0 leaves a pair alone and -100 marks two tokens from different regions. token(0, 6) and
  // token(6, 0) share neither their row band nor their column band.
  EXPECT_EQ(mask[3][token(0, 0)][token(5, 5)].item<float>(), 0.0f);
  EXPECT_EQ(mask[3][token(0, 0)][token(0, 6)].item<float>(), -100.0f);
  EXPECT_EQ(mask[3][token(0, 0)][token(6, 0)].item<float>(), -100.0f);
  EXPECT_EQ(mask[3][token(6, 6)][token(11, 11)].item<float>(), 0.0f);
  EXPECT_EQ(mask[3][token(0, 6)][token(6, 0)].item<float>(), -100.0f);
  EXPECT_EQ(shiftMask(264, 264).size(0), 22 * 22);
}

TEST(BiRefNetBlocksTest, ResizeAlignsCornersAndKeepsAnUnchangedSize) {
  const at::Tensor t = at::randn({1, 32, 32, 3});
  EXPECT_TRUE(resize(t, 32, 32).is_same(t));
  const at::Tensor r = resize(t, 64, 64);
  // Both corners land on source corners: the step is 31/63, so output 63 reads source 31.
  EXPECT_TRUE(at::allclose(r.select(1, 0).select(1, 0), t.select(1, 0).select(1, 0)));
  EXPECT_TRUE(at::allclose(r.select(1, 63).select(1, 63), t.select(1, 31).select(1, 31)));
  // Output row 1 samples source row 31/63.
  const double f = 31.0 / 63.0;
  EXPECT_TRUE(at::allclose(r.select(1, 1).select(1, 0), t.select(1, 0).select(1, 0) * (1 - f) + t.select(1, 1).select(1, 0) * f,
                           1e-5, 1e-5));
  // A single output row or column takes source row 0.
  const at::Tensor column = at::arange(5, at::kFloat).reshape({1, 5, 1, 1});
  // With one output the step (in - 1) / (out - 1) would divide by zero, so this size needs a rule
  // of its own.
  EXPECT_EQ(resize(column, 1, 1).item<float>(), 0.0f);
}

TEST(BiRefNetBlocksTest, PatchesStackTheTilesOfTheImageColourMajor) {
  // Each element holds its own flat index. The largest, 3,145,727, is below 2^24, so float
  // represents them all exactly and equality identifies one source element.
  const at::Tensor image = at::arange(1024 * 1024 * 3, at::kFloat).reshape({1, 1024, 1024, 3});
  const at::Tensor p = patches(image, 32, 32);
  // Grid position [r][c] is the place inside a 32×32 tile, and the channel is colour·1024 + tile
  // row·32 + tile column, 3·1024 = 3072 in all. Channel 32 is therefore tile row 1, column 0, and
  // at [1][2] it reads image row 33, column 2.
  ASSERT_EQ(p.sizes(), (at::IntArrayRef{1, 32, 32, 3072}));
  EXPECT_EQ(p[0][0][0][0].item<float>(), image[0][0][0][0].item<float>());
  EXPECT_EQ(p[0][0][0][1].item<float>(), image[0][0][32][0].item<float>());
  EXPECT_EQ(p[0][0][0][1024].item<float>(), image[0][0][0][1].item<float>());
  EXPECT_EQ(p[0][1][2][32].item<float>(), image[0][32 + 1][2][0].item<float>());
}

TEST(BiRefNetNetworkTest, AnInputOfAnyOtherShapeIsRefused) {
  const Weights weights = Weights::prepare(copyOf(tinyCheckpoint()));
  // Each shape breaks one dimension: channels, height, then batch.
  for (const auto& shape : std::vector<std::vector<std::int64_t>>{{1, 1024, 1024, 4}, {1, 1023, 1024, 3}, {2, 1024, 1024, 3}}) {
    const GraphError error = graphError([&] { logits(at::zeros(shape), weights); });
    EXPECT_EQ(error, GraphError::invalidInput());
    EXPECT_STREQ(error.what(), "BiRefNet input must be [1, 1024, 1024, 3]");
  }
}

TEST(BiRefNetNetworkTest, TheBackboneHalvesOddGridsAndNamesAMissingPositionIndex) {
  const Weights weights = Weights::prepare(copyOf(tinyCheckpoint()));
  // 7×7 tokens after the patch embedding of a 28×28 image: 7 → 4 → 2 → 1.
  const std::vector<at::Tensor> f = swin(at::randn({1, 28, 28, 3}), weights);
  // Halving rounds up on odd sides, while the channel count doubles at each step, from 8 to 64.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].sizes(), (at::IntArrayRef{1, 7, 7, 8}));
  EXPECT_EQ(f[1].sizes(), (at::IntArrayRef{1, 4, 4, 16}));
  EXPECT_EQ(f[2].sizes(), (at::IntArrayRef{1, 2, 2, 32}));
  EXPECT_EQ(f[3].sizes(), (at::IntArrayRef{1, 1, 1, 64}));
  for (const at::Tensor& t : f) EXPECT_TRUE(at::isfinite(t).all().item<bool>());

  // Erasing from a copy leaves `weights` whole. Building Weights from it directly avoids
  // prepare(), whose count check would refuse the checkpoint first.
  auto impl = std::make_unique<Weights::Impl>(weights.impl());
  impl->arrays.erase("bb.layers.2.blocks.17.attn.relative_position_index");
  // This bias belongs to an earlier layer. The expected error names the index in layer 2, so the
  // missing bias must have passed without one.
  impl->arrays.erase("bb.layers.0.blocks.1.attn.qkv.bias");  // optional
  const Weights broken(std::move(impl));
  EXPECT_EQ(graphError([&] { swin(at::randn({1, 28, 28, 3}), broken); }),
            GraphError::missingTensor("bb.layers.2.blocks.17.attn.relative_position_index"));
}

TEST(BiRefNetNetworkTest, TheWholeNetworkGivesOneFiniteLogitPerPixelAndNamesAMissingOutputKernel) {
  const Weights weights = Weights::prepare(copyOf(tinyCheckpoint()));
  at::manual_seed(5);
  const at::Tensor x = at::randn({1, 1024, 1024, 3});
  const at::Tensor y = logits(x, weights);
  ASSERT_EQ(y.sizes(), (at::IntArrayRef{1, 1024, 1024, 1}));
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::isfinite(y).all().item<bool>());
  EXPECT_GT(y.std().item<float>(), 0.0f) << "the logits depend on the image";
  // at::equal() allows no tolerance, so the repeated run must match value for value.
  EXPECT_TRUE(at::equal(y, logits(x, weights))) << "the same input gives the same logits";

  auto impl = std::make_unique<Weights::Impl>(weights.impl());
  impl->arrays.erase("decoder.lateral_block4.conv.bias");  // optional
  // The expected error names this kernel, so the lateral bias erased just before must not be what
  // is reported.
  impl->arrays.erase("decoder.conv_out1.0.weight");
  const Weights broken(std::move(impl));
  EXPECT_EQ(graphError([&] { logits(x, broken); }), GraphError::missingTensor("decoder.conv_out1.0.weight"));
}

}  // namespace
}  // namespace tolvane::birefnet
