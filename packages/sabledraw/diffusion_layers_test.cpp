#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>

#include "packages/sabledraw/attention_kernels.h"
#include "packages/sabledraw/diffusion_networks.h"

namespace tolvane::sabledraw::nets {
namespace {

// The networks of these tests (and of the pipeline tests linked beside them)
// are tiny: on a busy machine, waking LibTorch's worker threads costs fifty
// times the work itself.
const bool kOneComputeThread = [] {
  at::set_num_threads(1);
  // OpenBLAS keeps a pool of its own.
  using SetThreads = void (*)(int);
  if (const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
  return true;
}();

// Fills every slot with small random values (norm weights around 1).
void randomize(Module& module, std::uint64_t seed) {
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  for (const auto& [path, slot] : module.parameters()) {
    at::Tensor value = at::randn(slot->sizes(), generator, at::kFloat) * 0.1;
    if (path.find("norm") != std::string::npos && path.ends_with(".weight")) value = value + 1;
    *slot = value;
  }
}

std::map<std::string, std::vector<std::int64_t>> shapes(const Module& module) {
  std::map<std::string, std::vector<std::int64_t>> out;
  for (const auto& [path, slot] : module.parameters()) out[path] = slot->sizes().vec();
  return out;
}

CLIPTextModelConfiguration clipConfiguration(std::optional<std::int64_t> projection) {
  CLIPTextModelConfiguration c;
  c.numLayers = 2;
  c.modelDimensions = 16;
  c.numHeads = 2;
  c.maxLength = 8;
  c.vocabularySize = 20;
  c.projectionDimensions = projection;
  return c;
}

TEST(CausalMaskTest, ZeroOnAndBelowTheDiagonal) {
  struct Row {
    at::ScalarType type;
    float negative;
  };
  for (const Row row : {Row{at::kHalf, -60000.0f}, Row{at::kFloat, -1e9f}, Row{at::kBFloat16, -1e9f}}) {
    const at::Tensor mask = causalMask(3, row.type);
    EXPECT_EQ(mask.scalar_type(), row.type);
    const at::Tensor expected = at::tensor({0.0f, row.negative, row.negative, 0.0f, 0.0f, row.negative, 0.0f, 0.0f, 0.0f})
                                    .reshape({3, 3})
                                    .to(row.type);
    EXPECT_TRUE(at::equal(mask, expected)) << mask;
  }
}

TEST(CLIPTextModelTest, PoolsAtTheFirstLargestIdAndProjects) {
  const c10::InferenceMode inference;
  for (const std::optional<std::int64_t> projection : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{12}}) {
    CLIPTextModel model(clipConfiguration(projection));
    randomize(model.module, 7);
    EXPECT_EQ(shapes(model.module).count("text_projection.weight"), projection ? 1u : 0u);
    // Rows: [start, a, end, 0, 0] ends at 2; a row spelling the end token
    // twice pools at its first.
    const at::Tensor tokens = at::tensor({18, 3, 19, 0, 0, 18, 19, 5, 19, 0}, at::kInt).reshape({2, 5});
    const CLIPOutput out = model(tokens);
    ASSERT_EQ(out.hiddenStates.size(), 2u);
    EXPECT_EQ(out.lastHiddenState.sizes().vec(), (std::vector<std::int64_t>{2, 5, 16}));
    EXPECT_FALSE(at::allclose(out.hiddenStates.back(), out.lastHiddenState)) << "the final norm comes after";
    EXPECT_TRUE(at::allclose(model.finalNorm(out.hiddenStates.back()), out.lastHiddenState));
    at::Tensor expected = at::stack({out.lastHiddenState[0][2], out.lastHiddenState[1][1]});
    if (projection) expected = (*model.projection)(expected);
    EXPECT_EQ(out.pooled.size(1), projection.value_or(16));
    EXPECT_TRUE(at::allclose(out.pooled, expected));
    // Causal: a later token never changes an earlier position.
    const at::Tensor changed = at::tensor({18, 3, 19, 7, 7}, at::kInt).reshape({1, 5});
    EXPECT_TRUE(at::allclose(model(changed).lastHiddenState.narrow(1, 0, 3), out.lastHiddenState[0].narrow(0, 0, 3).unsqueeze(0),
                             1e-5, 1e-5));
    EXPECT_THROW(model(at::zeros({1, 9}, at::kInt)), std::invalid_argument) << "longer than the position table";
  }
}

TEST(ActivationTest, QuickGeluAndErfGelu) {
  const at::Tensor x = at::tensor({-2.0f, 0.0f, 1.0f});
  EXPECT_TRUE(at::allclose(quickGelu(x), x * at::sigmoid(1.702 * x)));
  EXPECT_TRUE(at::allclose(geluErf(x), at::tensor({-0.0455003f, 0.0f, 0.8413447f}), 1e-5, 1e-6));
}

TEST(GroupNormTest, GroupsNeighbouringChannels) {
  const c10::InferenceMode inference;
  Module module;
  GroupNorm norm;
  norm.init(module, "norm", 32, 320);
  randomize(module, 3);
  const at::Tensor x = at::randn({2, 4, 5, 320});
  const at::Tensor reference =
      at::group_norm(x.permute({0, 3, 1, 2}).contiguous(), 32, norm.weight, norm.bias, 1e-5).permute({0, 2, 3, 1});
  EXPECT_TRUE(at::allclose(norm(x), reference, 1e-4, 1e-4));
  // Channels 0-9 are one group: shifting them together changes nothing.
  at::Tensor shifted = x.clone();
  shifted.narrow(3, 0, 10).add_(5.0);
  EXPECT_TRUE(at::allclose(norm(shifted), norm(x), 1e-4, 1e-4));
  EXPECT_THROW(GroupNorm().init(module, "odd", 32, 100), std::invalid_argument);
}

TEST(Conv2dTest, ShapesAndLayout) {
  const c10::InferenceMode inference;
  struct Row {
    std::int64_t size, stride, padding, expected;
  };
  for (const Row row : {Row{64, 2, 1, 32}, Row{65, 2, 0, 32}, Row{8, 1, 1, 8}}) {
    Module module;
    Conv2d conv;
    conv.init(module, "conv", 3, 5, 3, row.stride, row.padding);
    randomize(module, 1);
    const at::Tensor x = at::randn({1, row.size, row.size, 3});
    const at::Tensor y = conv(x);
    EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{1, row.expected, row.expected, 5}));
    // The same as LibTorch's own layout with the kernel transposed back.
    const at::Tensor reference = at::conv2d(x.permute({0, 3, 1, 2}).contiguous(), conv.weight.permute({0, 3, 1, 2}).contiguous(),
                                            conv.bias, {row.stride, row.stride}, {row.padding, row.padding})
                                     .permute({0, 2, 3, 1});
    EXPECT_TRUE(at::allclose(y, reference, 1e-4, 1e-5));
  }
}

// Small bfloat16 convolutions (up to 256 output pixels) run on a kernel kept
// in oneDNN's blocked layout, larger ones on LibTorch's channels-last path;
// both against double precision on the same bfloat16 values (within 1/64
// of the largest output: a few bfloat16 steps of the rounded result). A
// replaced weight is packed again.
TEST(Conv2dTest, SmallBfloat16ConvolutionsOnTheKeptKernel) {
  if (!kernels::bf16AttentionLoops()) GTEST_SKIP() << "no AVX512-BF16 on this processor";
  const c10::InferenceMode inference;
  struct Row {
    std::int64_t size, kernel, stride, padding;
  };
  // 16x16 and 4x4 outputs (kept kernel), a 1x1 shortcut, then 17x17 (289 pixels).
  for (const Row row : {Row{16, 3, 1, 1}, Row{8, 3, 2, 1}, Row{8, 1, 1, 0}, Row{17, 3, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << row.size << "x" << row.size << " kernel " << row.kernel);
    Module module;
    Conv2d conv;
    conv.init(module, "conv", 32, 48, row.kernel, row.stride, row.padding);
    randomize(module, 3);
    conv.weight = conv.weight.to(at::kBFloat16);
    conv.bias = conv.bias.to(at::kBFloat16);
    const at::Tensor x = at::randn({1, row.size, row.size, 32}).to(at::kBFloat16);
    const auto reference = [&] {
      return at::conv2d(x.permute({0, 3, 1, 2}).to(at::kDouble), conv.weight.permute({0, 3, 1, 2}).to(at::kDouble),
                        conv.bias.to(at::kDouble), {row.stride, row.stride}, {row.padding, row.padding})
          .permute({0, 2, 3, 1});
    };
    const auto check = [&] {
      const at::Tensor y = conv(x), expected = reference();
      ASSERT_EQ(y.sizes(), expected.sizes());
      EXPECT_EQ(y.scalar_type(), at::kBFloat16);
      EXPECT_TRUE(y.is_contiguous());
      EXPECT_LE((y.to(at::kDouble) - expected).abs().max().item<double>(),
                expected.abs().max().item<double>() / 64);
    };
    check();
    conv.weight = (conv.weight.to(at::kFloat) * -2.0).to(at::kBFloat16);
    check();
  }
}

TEST(UpsampleNearestTest, RepeatsEachPixel) {
  const at::Tensor x = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).reshape({1, 2, 2, 1});
  const at::Tensor expected =
      at::tensor({1.0f, 1.0f, 2.0f, 2.0f, 1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f, 4.0f, 4.0f, 3.0f, 3.0f, 4.0f, 4.0f}).reshape({1, 4, 4, 1});
  EXPECT_TRUE(at::equal(upsampleNearest(x, 2), expected));
  EXPECT_THROW(upsampleNearest(at::zeros({2, 2, 1}), 2), std::invalid_argument);
}

TEST(AttendTest, ChunksMatchTheWholeProduct) {
  const c10::InferenceMode inference;
  // 1 x 2 x 4200 rows against 4200 keys exceeds one chunk's budget.
  const at::Tensor q = at::randn({1, 2, 4200, 8}), k = at::randn({1, 2, 4200, 8}), v = at::randn({1, 2, 4200, 8});
  const at::Tensor whole = at::matmul(at::softmax(at::matmul(q, k.transpose(-1, -2)) / std::sqrt(8.0), -1), v);
  EXPECT_TRUE(at::allclose(attend(q, k, v, std::nullopt), whole, 1e-4, 1e-5));
  const at::Tensor mask = causalMask(6, at::kFloat);
  const at::Tensor qs = q.narrow(2, 0, 6), ks = k.narrow(2, 0, 6), vs = v.narrow(2, 0, 6);
  const at::Tensor masked = at::matmul(at::softmax(at::matmul(qs, ks.transpose(-1, -2)) / std::sqrt(8.0) + mask, -1), vs);
  EXPECT_TRUE(at::allclose(attend(qs, ks, vs, mask), masked, 1e-4, 1e-5));
  // Two images, heads split out of [B, L, H, d] as the layers hand them over
  // (strided), and a mask across chunks: 1100 rows against 3000 keys.
  const auto split = [](const at::Tensor& x) { return x.transpose(1, 2); };
  const at::Tensor q2 = split(at::randn({2, 1100, 3, 8})), k2 = split(at::randn({2, 3000, 3, 8}));
  const at::Tensor v2 = split(at::randn({2, 3000, 3, 8})), mask2 = at::randn({1100, 3000});
  const at::Tensor expected =
      at::matmul(at::softmax(at::matmul(q2, k2.transpose(-1, -2)) / std::sqrt(8.0) + mask2, -1), v2);
  EXPECT_TRUE(at::allclose(attend(q2, k2, v2, mask2), expected, 1e-4, 1e-5));
}

// bfloat16 heads take the fused loops where the processor has them. Each
// case is checked against double precision on the same bfloat16 inputs and
// against LibTorch's own bfloat16 math path (scaled queries, a bfloat16
// score product, softmax, the mix). Bounds, in units of the largest |value|:
// the fused result within 1/128 at most, and on average no further off
// than LibTorch's path (whose scores are rounded to bfloat16 before the
// softmax; the fused scores stay in float). The shapes cover the strip,
// tile and key-block tails, the widths the networks use (40 to 160 per head,
// 512 in the autoencoder's single head) and cross-attention's 77 keys; the
// queries are scaled up so the weights are peaked and the running maximum
// moves between key blocks.
TEST(AttendTest, FusedBfloat16HeadsMatchDoublePrecision) {
  if (!kernels::bf16AttentionLoops()) GTEST_SKIP() << "no AVX512-BF16 on this processor";
  const c10::InferenceMode inference;
  struct Case {
    std::int64_t batch, heads, queries, keys, depth;
    double queryScale;
  };
  const Case cases[] = {
      {1, 2, 301, 611, 64, 3.0},  // two and a half key blocks, a strip tail of 1
      {2, 3, 130, 77, 64, 2.0},   // cross-attention: one part-filled tile
      {1, 2, 50, 300, 40, 3.0},   // width 40: the last 16 columns part-filled
      {1, 1, 20, 100, 160, 1.0},  // width 160: column chunks of 64, 64 and 32
      {1, 1, 13, 70, 512, 0.5},   // the autoencoder's single wide head
      {1, 1, 7, 1, 64, 1.0},      // one key: every weight is 1
  };
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batch << "x" << c.heads << " heads, " << c.queries << " queries, " << c.keys
                                    << " keys, width " << c.depth);
    // Heads split out of [B, L, H, d] as the layers hand them over (strided).
    const auto heads = [&](std::int64_t rows, double scale) {
      return (at::randn({c.batch, rows, c.heads, c.depth}, generator) * scale).to(at::kBFloat16).transpose(1, 2);
    };
    const at::Tensor q = heads(c.queries, c.queryScale), k = heads(c.keys, 1.0), v = heads(c.keys, 1.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.depth));
    const at::Tensor q64 = q.to(at::kDouble), k64 = k.to(at::kDouble), v64 = v.to(at::kDouble);
    const at::Tensor exact = at::matmul(at::softmax(at::matmul(q64, k64.transpose(-1, -2)) * scale, -1), v64);
    const at::Tensor libtorch =
        at::matmul(at::softmax(at::matmul(q * scale, k.transpose(-1, -2)), -1), v).to(at::kDouble);
    const at::Tensor fused = attend(q, k, v, std::nullopt);
    ASSERT_EQ(fused.sizes(), exact.sizes());
    EXPECT_EQ(fused.scalar_type(), at::kBFloat16);
    const double unit = v64.abs().max().item<double>();
    const at::Tensor error = (fused.to(at::kDouble) - exact).abs() / unit;
    const double libtorchError = ((libtorch - exact).abs() / unit).mean().item<double>();
    EXPECT_LE(error.max().item<double>(), 1.0 / 128);
    EXPECT_LE(error.mean().item<double>(), libtorchError);
  }
}

TEST(AttendTest, FusedBfloat16ResultDoesNotDependOnThreads) {
  if (!kernels::bf16AttentionLoops()) GTEST_SKIP() << "no AVX512-BF16 on this processor";
  const c10::InferenceMode inference;
  const auto heads = [](std::int64_t rows) {
    return at::randn({1, rows, 4, 64}).to(at::kBFloat16).transpose(1, 2);
  };
  const at::Tensor q = heads(500), k = heads(700), v = heads(700);
  const at::Tensor one = attend(q, k, v, std::nullopt);
  at::set_num_threads(3);
  const at::Tensor three = attend(q, k, v, std::nullopt);
  at::set_num_threads(1);
  EXPECT_TRUE(at::equal(one, three));
}

TEST(ResnetBlock2DTest, ShortcutAndTimeEmbedding) {
  const c10::InferenceMode inference;
  Module module;
  ResnetBlock2D same, wider;
  same.init(module, "same", 32, 32, 8, 16);
  wider.init(module, "wider", 64, 32, 8, std::nullopt);
  const auto all = shapes(module);
  EXPECT_EQ(all.count("same.conv_shortcut.weight"), 0u);
  EXPECT_EQ(all.at("wider.conv_shortcut.weight"), (std::vector<std::int64_t>{32, 64}));
  EXPECT_EQ(all.count("wider.time_emb_proj.weight"), 0u);
  EXPECT_EQ(all.at("same.time_emb_proj.weight"), (std::vector<std::int64_t>{32, 16}));
  randomize(module, 5);
  const at::Tensor x = at::randn({1, 4, 4, 32});
  const at::Tensor temb = at::randn({1, 16});
  EXPECT_FALSE(at::allclose(same(x, temb), same(x, std::nullopt))) << "the time embedding is added";
  // Without a time embedding step 2 is skipped: conv2 of conv1 plus x.
  const at::Tensor h = same.conv2(at::silu(same.norm2(same.conv1(at::silu(same.norm1(x))))));
  EXPECT_TRUE(at::allclose(same(x, std::nullopt), h + x, 1e-5, 1e-5));
}

TEST(UNetModelTest, SinusoidalEncodingAtZero) {
  const at::Tensor e = sinusoidalEncoding(at::zeros({1}), 320);
  ASSERT_EQ(e.sizes().vec(), (std::vector<std::int64_t>{1, 320}));
  EXPECT_TRUE(at::equal(e.narrow(1, 0, 160), at::ones({1, 160})));
  EXPECT_TRUE(at::equal(e.narrow(1, 160, 160), at::zeros({1, 160})));
  // sigma_q = 10000^(-q / half): the last frequency is 10000^(-159/160).
  const at::Tensor one = sinusoidalEncoding(at::ones({1}), 320);
  EXPECT_NEAR(one[0][159].item<float>(), std::cos(std::pow(10000.0, -159.0 / 160.0)), 1e-6);
  EXPECT_NEAR(one[0][160].item<float>(), std::sin(1.0), 1e-6);
}

UNetConfiguration sdUNet(std::vector<std::int64_t> blocks) {
  UNetConfiguration c;
  c.inputChannels = 4;
  c.outputChannels = 4;
  c.blockOutChannels = blocks;
  const std::size_t n = blocks.size();
  c.layersPerBlock.assign(n, 2);
  c.transformerLayersPerBlock.assign(n, 1);
  c.numHeads.assign(n, 8);
  c.crossAttentionDimension.assign(n, 768);
  c.normNumGroups = 32;
  c.downBlockTypes.assign(n, "CrossAttnDownBlock2D");
  c.downBlockTypes.back() = "DownBlock2D";
  c.upBlockTypes.assign(n, "CrossAttnUpBlock2D");
  c.upBlockTypes.back() = "UpBlock2D";  // stored reversed: the file's first entry
  return c;
}

TEST(UNetModelTest, BlockWidthsOfTheDiffusersLayout) {
  const UNetModel unet(sdUNet({320, 640, 1280, 1280}));
  const auto all = shapes(unet.module);
  const auto resnetIn = [&](int block, int resnet) {
    return all.at("up_blocks." + std::to_string(block) + ".resnets." + std::to_string(resnet) + ".norm1.weight")[0];
  };
  const std::int64_t expected[4][3] = {{2560, 2560, 2560}, {2560, 2560, 1920}, {1920, 1280, 960}, {960, 640, 640}};
  for (int block = 0; block < 4; ++block)
    for (int resnet = 0; resnet < 3; ++resnet) EXPECT_EQ(resnetIn(block, resnet), expected[block][resnet]) << block << resnet;
  for (int i = 0; i < 4; ++i) {
    const std::string down = "down_blocks." + std::to_string(i);
    const std::string up = "up_blocks." + std::to_string(i);
    EXPECT_EQ(all.count(down + ".downsample.weight"), i < 3 ? 1u : 0u) << i;
    EXPECT_EQ(all.count(up + ".upsample.weight"), i < 3 ? 1u : 0u) << i;
    EXPECT_EQ(all.count(down + ".attentions.0.proj_in.weight"), i < 3 ? 1u : 0u) << i;
  }
  EXPECT_EQ(all.at("conv_in.weight"), (std::vector<std::int64_t>{320, 3, 3, 4}));
  EXPECT_EQ(all.at("time_embedding.linear_1.weight"), (std::vector<std::int64_t>{1280, 320}));
  EXPECT_EQ(all.at("down_blocks.0.attentions.0.transformer_blocks.0.attn2.key_proj.weight"),
            (std::vector<std::int64_t>{320, 768}));
  EXPECT_EQ(all.count("down_blocks.0.attentions.0.transformer_blocks.0.attn2.key_proj.bias"), 0u);
  EXPECT_EQ(all.at("down_blocks.0.attentions.0.transformer_blocks.0.linear2.weight"),
            (std::vector<std::int64_t>{1280, 320}));
  EXPECT_EQ(all.at("mid_blocks.1.norm.weight"), (std::vector<std::int64_t>{1280}));
  EXPECT_EQ(all.count("add_embedding.linear_1.weight"), 0u);

  const UNetModel three(sdUNet({320, 640, 1280}));
  const auto threeShapes = shapes(three.module);
  EXPECT_EQ(threeShapes.count("down_blocks.2.downsample.weight"), 0u);
  // Stored up block 0 (i = 2): in 640, out 1280, prev 1280.
  EXPECT_EQ(threeShapes.at("up_blocks.0.resnets.0.norm1.weight")[0], 2560);
  EXPECT_EQ(threeShapes.at("up_blocks.0.resnets.2.norm1.weight")[0], 1280 + 640);
}

TEST(UNetModelTest, AdditionOnlyWithTextTimeAndBothWidths) {
  struct Row {
    std::optional<std::string> type;
    std::optional<std::int64_t> timeWidth, inputWidth;
    bool present;
  };
  for (const Row& row : {Row{"text_time", 256, 2816, true}, Row{std::nullopt, 256, 2816, false},
                         Row{"text_time", 256, std::nullopt, false}, Row{"text", 256, 2816, false}}) {
    UNetConfiguration c = sdUNet({320, 640, 1280});
    c.additionEmbedType = row.type;
    c.additionTimeEmbedDimension = row.timeWidth;
    c.projectionClassEmbeddingsInputDimension = row.inputWidth;
    const UNetModel unet(c);
    EXPECT_EQ(shapes(unet.module).count("add_embedding.linear_1.weight"), row.present ? 1u : 0u);
    EXPECT_EQ(unet.addEmbedding.has_value(), row.present);
  }
}

TEST(UNetModelTest, RefusesConfigurationsItCannotBuild) {
  std::vector<UNetConfiguration> bad(5, sdUNet({320, 640}));
  bad[0].blockOutChannels.clear();
  bad[1].layersPerBlock = {2};
  bad[2].convolutionInKernel = 4;
  bad[3].numHeads = {7, 7};  // 320 is not divisible by 7
  bad[4].upBlockTypes = {"UpBlock2D"};
  for (const UNetConfiguration& c : bad) EXPECT_THROW(UNetModel{c}, std::invalid_argument);
}

TEST(UNetModelTest, TransformerNormUsesThirtyTwoGroups) {
  UNetConfiguration c = sdUNet({64, 64});
  c.normNumGroups = 16;
  c.numHeads = {2, 2};
  c.crossAttentionDimension = {32, 32};
  UNetModel unet(c);
  EXPECT_EQ(unet.downBlocks[0].attentions[0].norm.groups, 32);
  EXPECT_EQ(unet.downBlocks[0].resnets[0].norm1.groups, 16);
  // And a forward pass keeps the latent's shape.
  const c10::InferenceMode inference;
  randomize(unet.module, 11);
  const at::Tensor y = unet(at::randn({2, 8, 8, 4}), at::tensor({999.0f, 10.0f}), at::randn({2, 5, 32}), std::nullopt);
  EXPECT_EQ(y.sizes().vec(), (std::vector<std::int64_t>{2, 8, 8, 4}));
  EXPECT_TRUE(at::isfinite(y).all().item<bool>());
}

TEST(AutoencoderTest, ShapesScalingAndDownsamplingPad) {
  AutoencoderConfiguration c;
  c.inputChannels = 3;
  c.outputChannels = 3;
  c.latentChannelsIn = 4;
  c.blockOutChannels = {128, 256, 512, 512};
  c.layersPerBlock = 2;
  c.normNumGroups = 32;
  const Autoencoder big(c);
  const auto all = shapes(big.module);
  EXPECT_EQ(all.at("decoder.up_blocks.2.resnets.0.conv_shortcut.weight"), (std::vector<std::int64_t>{256, 512}));
  EXPECT_EQ(all.count("decoder.up_blocks.0.resnets.2.norm1.weight"), 1u) << "the decoder has one resnet more";
  EXPECT_EQ(all.count("encoder.down_blocks.0.resnets.2.norm1.weight"), 0u);
  EXPECT_EQ(all.count("encoder.down_blocks.3.downsample.weight"), 0u);
  EXPECT_EQ(all.count("decoder.up_blocks.3.upsample.weight"), 0u);
  EXPECT_EQ(all.at("quant_proj.weight"), (std::vector<std::int64_t>{8, 8}));
  EXPECT_EQ(all.at("post_quant_proj.weight"), (std::vector<std::int64_t>{4, 4}));

  const c10::InferenceMode inference;
  c.blockOutChannels = {32, 32, 32, 32};
  c.layersPerBlock = 1;
  c.normNumGroups = 8;
  Autoencoder small(c);
  randomize(small.module, 9);
  const at::Tensor image = at::rand({1, 64, 64, 3}) * 2 - 1;
  const auto [mean, logvar] = small.encode(image);
  EXPECT_EQ(mean.sizes().vec(), (std::vector<std::int64_t>{1, 8, 8, 4}));
  EXPECT_EQ(small.decode(mean).sizes().vec(), (std::vector<std::int64_t>{1, 64, 64, 3}));
  // Scaling: mean x factor, logvar + 2 ln(factor), against the raw halves.
  c.scalingFactor = 1.0f;
  Autoencoder unscaled(c);
  for (std::size_t i = 0; i < small.module.parameters().size(); ++i)
    *unscaled.module.parameters()[i].second = *small.module.parameters()[i].second;
  const auto [rawMean, rawLogvar] = unscaled.encode(image);
  EXPECT_TRUE(at::allclose(mean, rawMean * 0.18215, 1e-5, 1e-6));
  EXPECT_TRUE(at::allclose(logvar, rawLogvar + 2 * std::log(0.18215f), 1e-5, 1e-5));
  EXPECT_NEAR(2 * std::log(0.18215f), -3.4058, 1e-4);
}

}  // namespace
}  // namespace tolvane::sabledraw::nets
