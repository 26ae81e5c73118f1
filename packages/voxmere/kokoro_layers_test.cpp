#include "packages/voxmere/kokoro_layers.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "packages/voxmere/random_source.h"

namespace tolvane::voxmere::nn {
namespace {

Tensor sequence(std::initializer_list<float> values, std::int64_t channels = 1) {
  std::vector<float> v(values);
  return at::tensor(at::ArrayRef<float>(v), at::kFloat).reshape({1, -1, channels}).clone();
}

std::vector<float> valuesOf(const Tensor& t) {
  const Tensor c = t.contiguous().to(at::kFloat);
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

std::set<std::string> keysOf(auto& module) {
  Params params;
  module.collect("", params);
  std::set<std::string> keys;
  for (const auto& [path, slot] : params.parameters()) keys.insert(path);
  return keys;
}

TEST(ConvSTFTTest, FrameCountsPaddingAndFloor) {
  const ConvSTFT stft(8, 2, 8);
  const Tensor x = at::linspace(-1, 1, 20, at::kFloat).unsqueeze(0);
  const auto [magnitude, phase] = stft.transform(x);
  EXPECT_EQ(magnitude.sizes(), (at::IntArrayRef{1, 20 / 2 + 1, 5}));
  EXPECT_EQ(stft.inverse(magnitude, phase).sizes(), (at::IntArrayRef{1, 10 * 2}));  // (F - 1) x hop
  EXPECT_EQ(stft.inverse(magnitude, phase, 7).size(1), 7);
  EXPECT_EQ(stft.inverse(magnitude, phase, 1000).size(1), 20);
  EXPECT_EQ(stft.inverse(magnitude, phase, 0).size(1), 0);

  // Silence: the magnitude never falls below sqrt(1e-14), and the phase of
  // atan2(0, 0) is 0.
  const auto [quietMagnitude, quietPhase] = stft.transform(at::zeros({1, 16}, at::kFloat));
  EXPECT_NEAR(quietMagnitude.min().item<float>(), 1e-7f, 1e-9f);
  EXPECT_EQ(quietPhase.abs().max().item<float>(), 0.0f);

  // Replicated edges: a constant signal's first frame sees only that value,
  // so its DC bin is the window's sum; with zero padding it is less.
  const Tensor constant = at::full({1, 16}, 0.5f, at::kFloat);
  float windowSum = 0;
  for (float w : stft.window()) windowSum += w;
  EXPECT_NEAR(stft.transform(constant).first[0][0][0].item<float>(), 0.5f * windowSum, 1e-5f);
  const ConvSTFT zeroPadded(8, 2, 8, true, ConvSTFT::PaddingMode::constant);
  EXPECT_LT(zeroPadded.transform(constant).first[0][0][0].item<float>(), 0.5f * windowSum - 0.1f);

  EXPECT_THROW(stft.transform(at::zeros({1, 1, 16})), std::invalid_argument);
  EXPECT_THROW(stft.inverse(magnitude[0], phase[0]), std::invalid_argument);
}

// The inverse is the one-sided inverse DFT of each frame, windowed again and
// overlapped without normalising: away from the padded edges a round trip
// scales every sample by the overlapped squared window, 3/8 x N/hop for a
// periodic Hann window (1.5 for the vocoder's N = 20, hop 5). Interior bins
// counted once would give no such scale: each sample would keep only half of
// its non-constant part.
TEST(ConvSTFTTest, ARoundTripScalesByTheOverlappedSquaredWindow) {
  const ConvSTFT stft(20, 5, 20);
  const Tensor t = at::arange(200, at::kFloat);
  const Tensor x = (at::sin(t * 0.37f) + 0.5f * at::cos(t * 1.9f) + 0.25f).unsqueeze(0);
  const auto [magnitude, phase] = stft.transform(x);
  const Tensor y = stft.inverse(magnitude, phase, 200);
  const Tensor interior = (y - 1.5f * x).narrow(1, 20, 160);
  EXPECT_LT(interior.abs().max().item<float>(), 1e-4f);
}

TEST(ConvSTFTTest, WindowIsPeriodicHannCutOrFilledAtTheEnd) {
  const std::vector<float> hann = hannWindow(4, 4);
  EXPECT_FLOAT_EQ(hann[0], 0.0f);
  EXPECT_FLOAT_EQ(hann[1], 0.5f);
  EXPECT_FLOAT_EQ(hann[2], 1.0f);
  EXPECT_FLOAT_EQ(hann[3], 0.5f);
  const std::vector<float> filled = hannWindow(4, 6);
  EXPECT_EQ(filled.size(), 6u);
  EXPECT_EQ(filled[4], 0.0f);
  EXPECT_EQ(filled[5], 0.0f);
  const std::vector<float> full = hannWindow(8, 8);
  EXPECT_EQ(hannWindow(8, 4), (std::vector<float>(full.begin(), full.begin() + 4)));
}

TEST(SineGenTest, InterpolatesExtrapolatingLeftAndHoldingRight) {
  const std::vector<float> up = interpolate1D({0, 1}, 4);
  const std::vector<float> expected{-0.25f, 0.25f, 0.75f, 1.0f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(up[i], expected[i]);
  EXPECT_EQ(interpolate1D({0, 1}, 1), (std::vector<float>{0}));
  EXPECT_EQ(interpolate1D({3, 1, 2}, 3), (std::vector<float>{3, 1, 2}));
  EXPECT_THROW(interpolate1D({}, 3), std::invalid_argument);
}

TEST(SineGenTest, UnvoicedSamplesCarryOnlyNoise) {
  SineGen generator;
  SeededRandomSource random(5);
  // 10 Hz is the threshold itself: unvoiced. 200 Hz is voiced.
  std::vector<float> pitch(10, 10.0f);
  pitch.insert(pitch.end(), 10, 200.0f);  // 20 samples: not a whole number of 8-sample frames below
  generator.upsampleScale = 8;
  const Tensor f0 = at::tensor(at::ArrayRef<float>(pitch)).reshape({1, 20, 1});
  const SineGen::Result result = generator(f0, random);
  ASSERT_EQ(result.sines.sizes(), (at::IntArrayRef{1, 20, 9}));
  ASSERT_EQ(result.uv.sizes(), (at::IntArrayRef{1, 20, 1}));
  EXPECT_EQ(result.uv[0][9][0].item<float>(), 0.0f);
  EXPECT_EQ(result.uv[0][10][0].item<float>(), 1.0f);
  EXPECT_TRUE(at::equal(result.sines.narrow(1, 0, 10), result.noise.narrow(1, 0, 10)));
  // Unvoiced noise has amplitude 0.1 / 3, voiced noise 0.003.
  EXPECT_GT(result.noise.narrow(1, 0, 10).std().item<float>(), 0.01f);
  EXPECT_LT(result.noise.narrow(1, 10, 10).abs().max().item<float>(), 0.02f);
  EXPECT_THROW(generator(f0.squeeze(-1), random), std::invalid_argument);
}

TEST(SineGenTest, SameSeedSameExcitation) {
  SineGen generator;
  generator.upsampleScale = 4;
  const Tensor f0 = at::full({1, 16, 1}, 120.0f);
  SeededRandomSource a(9), b(9), c(10);
  EXPECT_TRUE(at::equal(generator(f0, a).sines, generator(f0, b).sines));
  EXPECT_FALSE(at::equal(generator(f0, a).sines, generator(f0, c).sines));
}

TEST(TorchLayersTest, WeightNormalisationAndPlainConvolution) {
  // Zero weight_v: the weight is exactly zero, so the layer gives its bias.
  Conv1d normed(2, 3, 3, ConvSettings{.padding = 1}, true, true);
  normed.bias = at::tensor({1.0f, 2.0f, 3.0f});
  const Tensor x = at::randn({1, 5, 2});
  const Tensor y = normed(x);
  ASSERT_EQ(y.sizes(), (at::IntArrayRef{1, 5, 3}));
  EXPECT_TRUE(at::allclose(y, normed.bias.expand({1, 5, 3})));

  // weight_g equal to the per-channel norm of weight_v gives weight_v itself.
  normed.weightV = at::randn({3, 2, 3});
  normed.weightG = normed.weightV.pow(2).sum({1, 2}, true).sqrt();
  Conv1d plain(2, 3, 3, ConvSettings{.padding = 1}, true, false);
  plain.weight = normed.weightV;
  plain.bias = normed.bias;
  EXPECT_TRUE(at::allclose(normed(x), plain(x), 1e-4, 1e-5));

  // Stride 2, padding 1, kernel 3 on 2T frames gives T frames.
  Conv1d halving(1, 1, 3, ConvSettings{.stride = 2, .padding = 1}, true, true);
  EXPECT_EQ(halving(at::randn({1, 10, 1})).size(1), 5);
}

TEST(TorchLayersTest, DepthwiseTransposedConvolutionMatchesTheTapFormula) {
  const std::int64_t c = 3, l = 4, k = 3, stride = 2, padding = 1, outputPadding = 1;
  ConvTranspose1d layer(c, c, k, ConvSettings{.stride = stride, .padding = padding, .groups = c,
                                              .outputPadding = outputPadding},
                        true, true);
  layer.weightV = at::randn({c, 1, k});
  layer.weightG = at::rand({c, 1, 1}) + 0.5;
  layer.bias = at::randn({c});
  const Tensor x = at::randn({2, l, c});
  const Tensor y = layer(x);
  const std::int64_t lout = (l - 1) * stride - 2 * padding + (k - 1) + outputPadding + 1;
  ASSERT_EQ(y.sizes(), (at::IntArrayRef{2, 2 * l, c}));
  ASSERT_EQ(lout, 2 * l);
  const Tensor w = layer.weightG * layer.weightV * at::rsqrt(layer.weightV.pow(2).sum({1, 2}, true) + 1e-12);
  Tensor expected = layer.bias.reshape({1, 1, c}).expand({2, lout, c}).clone();
  for (std::int64_t b = 0; b < 2; ++b)
    for (std::int64_t j = 0; j < l; ++j)
      for (std::int64_t ch = 0; ch < c; ++ch)
        for (std::int64_t tap = 0; tap < k; ++tap) {
          const std::int64_t pos = j * stride - padding + tap;
          if (pos >= 0 && pos < lout) expected[b][pos][ch] += x[b][j][ch] * w[ch][0][tap];
        }
  EXPECT_TRUE(at::allclose(y, expected, 1e-4, 1e-5));
}

TEST(TorchLayersTest, BiLSTMWithZeroWeightsAndOneFrame) {
  BiLSTM lstm(3, 2);
  EXPECT_TRUE(at::equal(lstm(at::randn({2, 4, 3})), at::zeros({2, 4, 4})));
  // One frame: the backward half is one step of the reverse parameters.
  lstm.weightIHReverse = at::randn({8, 3});
  lstm.biasHHReverse = at::randn({8});
  const Tensor x = at::randn({1, 1, 3});
  const Tensor gates = at::matmul(x[0][0], lstm.weightIHReverse.t()) + lstm.biasHHReverse;
  const auto g = gates.chunk(4);
  const Tensor cell = at::sigmoid(g[0]) * at::tanh(g[2]);
  const Tensor h = at::sigmoid(g[3]) * at::tanh(cell);
  const Tensor out = lstm(x);
  EXPECT_TRUE(at::allclose(out[0][0].narrow(0, 2, 2), h, 1e-5, 1e-6));
  EXPECT_TRUE(at::equal(out[0][0].narrow(0, 0, 2), at::zeros({2})));
}

TEST(TorchLayersTest, ReflectionPaddingAndStyleRepetition) {
  const Tensor x = sequence({1, 2, 3, 4});
  EXPECT_EQ(valuesOf(reflectionPadLeft(x, 2)), (std::vector<float>{3, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(at::equal(reflectionPadLeft(x, 0), x));
  EXPECT_THROW(reflectionPadLeft(x, 4), std::invalid_argument);
  const Tensor style = at::randn({1, 128});
  const Tensor repeated = repeatStyle(style, 7);
  ASSERT_EQ(repeated.sizes(), (at::IntArrayRef{1, 7, 128}));
  EXPECT_TRUE(at::equal(repeated[0][6], style[0]));
}

TEST(TorchLayersTest, GeluNewIsTheTanhApproximation) {
  const struct {
    float x, y;
  } cases[] = {{0.0f, 0.0f}, {1.0f, 0.841192f}, {-1.0f, -0.158808f}, {3.0f, 2.996363f}};
  for (const auto& c : cases) EXPECT_NEAR(geluNew(at::tensor({c.x})).item<float>(), c.y, 1e-5f) << c.x;
}

TEST(AdainResBlk1dTest, ParametersFollowTheBlockShape) {
  AdainResBlk1d same(4, 4, 8, false);
  EXPECT_EQ(keysOf(same), (std::set<std::string>{"conv1.weight_g", "conv1.weight_v", "conv1.bias", "conv2.weight_g",
                                                 "conv2.weight_v", "conv2.bias", "norm1.fc.weight", "norm1.fc.bias",
                                                 "norm2.fc.weight", "norm2.fc.bias"}));
  AdainResBlk1d widening(4, 6, 8, true);
  const auto keys = keysOf(widening);
  EXPECT_TRUE(keys.count("conv1x1.weight_g") && keys.count("conv1x1.weight_v"));
  EXPECT_FALSE(keys.count("conv1x1.bias"));
  EXPECT_TRUE(keys.count("pool.weight_g") && keys.count("pool.weight_v") && keys.count("pool.bias"));
  EXPECT_EQ(widening.pool->weightV.sizes(), (at::IntArrayRef{4, 1, 3}));
  // Upsampling one frame gives two.
  EXPECT_EQ(widening(at::randn({1, 1, 4}), at::randn({1, 8})).sizes(), (at::IntArrayRef{1, 2, 6}));
}

TEST(AdainResBlk1dTest, InstanceNormalisationOfOneFrameGivesBeta) {
  AdaIN1d norm(2, 3);
  norm.fc.bias = at::tensor({0.f, 0.f, 0.f, 0.5f, -1.f, 2.f});
  EXPECT_TRUE(at::allclose(norm(at::randn({1, 1, 3}), at::randn({1, 2})), at::tensor({0.5f, -1.f, 2.f}).reshape({1, 1, 3})));
  // With zero scale and shift: plain instance normalisation over time.
  AdaIN1d plain(2, 1);
  const Tensor y = plain(sequence({1, 2, 3}), at::randn({1, 2}));
  EXPECT_NEAR(y.mean().item<float>(), 0.0f, 1e-6f);
  EXPECT_NEAR(y.pow(2).mean().item<float>(), 1.0f, 1e-4f);
}

TEST(CustomAlbertTest, LayerGroupsAndMasks) {
  at::set_num_threads(1);  // tiny matrices: threads only contend with the other tests
  KokoroConfig::PLBERT config;
  config.hiddenSize = 8;
  config.numAttentionHeads = 2;
  config.intermediateSize = 16;
  config.maxPositionEmbeddings = 16;
  config.numHiddenLayers = 12;
  config.numHiddenGroups = 4;
  config.embeddingSize = 4;
  CustomAlbert albert(config, 10);
  std::vector<std::int64_t> groups;
  for (std::int64_t pass = 0; pass < 12; ++pass) groups.push_back(albert.groupOfPass(pass));
  EXPECT_EQ(groups, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));

  // One pass, so the mask's effect is not washed out by repeated passes.
  at::manual_seed(11);
  config.numHiddenGroups = 1;
  config.numHiddenLayers = 1;
  CustomAlbert shared(config, 10);
  EXPECT_EQ(keysOf(shared).size(), 7u + 16u);  // embeddings and mapping, then one layer's parameters once
  Params params;
  shared.collect("", params);
  for (const auto& [path, slot] : params.parameters()) *slot = at::randn(slot->sizes()) * 0.3;
  const Tensor ids = at::tensor({1, 4, 2, 7}, at::kLong).reshape({1, 4});
  const Tensor none = shared(ids);
  EXPECT_TRUE(at::allclose(shared(ids, at::ones({1, 4})), none, 1e-5, 1e-6));
  EXPECT_TRUE(at::allclose(shared(ids, {}, at::zeros({1, 4}, at::kLong)), none));
  // A masked key changes what the other positions attend to.
  const Tensor masked = shared(ids, at::tensor({1.f, 1.f, 0.f, 1.f}).reshape({1, 4}));
  EXPECT_GT((masked - none).abs().max().item<float>(), 1e-2f);
  EXPECT_THROW(shared(at::tensor({10}, at::kLong).reshape({1, 1})), std::out_of_range);
}

}  // namespace
}  // namespace tolvane::voxmere::nn
