// The speech network's layers on LibTorch, internal to the package. Sequences
// are channels-last [batch, time, channels]; style vectors [batch, styleDim].
// Parameters keep the checkpoint's PyTorch names and layouts; every layer
// rearranges its weights at call time, so loading never reshapes. Each module
// registers its parameters under dotted keys (`collect`) once it sits at its
// final address. Include only from the few units that compute with tensors.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packages/voxmere/kokoro_config.h"
#include "platform/array/array_module.h"

namespace tolvane::voxmere {
class RandomSource;
}

namespace tolvane::voxmere::nn {

using at::Tensor;
using Params = array::Module;

Tensor zerosF(at::IntArrayRef shape);
Tensor onesF(at::IntArrayRef shape);

// ---- Plain layers.

struct Linear {
  Linear(std::int64_t in, std::int64_t out, bool bias = true);
  Tensor operator()(const Tensor& x) const;
  void collect(const std::string& prefix, Params& params);
  Tensor weight, bias;  // [out, in], [out] or undefined
};

struct Embedding {
  Embedding(std::int64_t count, std::int64_t width);
  Tensor operator()(const Tensor& ids) const;
  void collect(const std::string& prefix, Params& params);
  Tensor weight;
};

// Layer normalisation over the last axis with learned scale and shift, under
// the keys `weight`/`bias` (ALBERT) or `gamma`/`beta` (the text encoder).
struct LayerNorm {
  LayerNorm(std::int64_t width, float eps, bool gammaBetaKeys = false);
  Tensor operator()(const Tensor& x) const;
  void collect(const std::string& prefix, Params& params);
  Tensor weight, bias;
  float eps;
  bool gammaBetaKeys;
};

struct ConvSettings {
  std::int64_t stride = 1, padding = 0, dilation = 1, groups = 1, outputPadding = 0;
};

// The weights of a convolution in PyTorch's layout `shape` (first axis:
// output channels for a convolution, input channels for a transposed one);
// with `weightNorm` they are weight_g x weight_v / sqrt(sum(weight_v^2 over
// every axis but the first) + 1e-12), recomputed at every call.
struct ConvWeights {
  ConvWeights(std::vector<std::int64_t> shape, std::int64_t biasCount, bool withBias, bool weightNorm);
  Tensor effectiveWeight() const;
  void collect(const std::string& prefix, Params& params);
  Tensor weight, weightG, weightV, bias;
  bool weightNorm;
};

// 1-D convolution, weight [out, in/groups, k].
struct Conv1d : ConvWeights {
  Conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, ConvSettings settings, bool bias, bool weightNorm);
  Tensor operator()(const Tensor& x) const;
  ConvSettings settings;
};

// Transposed 1-D convolution, weight [in, out/groups, k] (PyTorch's
// ConvTranspose1d). The depthwise case (groups = channels) is the grouped form.
struct ConvTranspose1d : ConvWeights {
  ConvTranspose1d(std::int64_t in, std::int64_t out, std::int64_t kernel, ConvSettings settings, bool bias,
                  bool weightNorm);
  Tensor operator()(const Tensor& x) const;
  ConvSettings settings;
};

// One-layer bidirectional LSTM, gates in PyTorch's order (input, forget,
// cell, output); output [B, T, 2H], forward features first. No masking.
struct BiLSTM {
  BiLSTM(std::int64_t input, std::int64_t hidden);
  Tensor operator()(const Tensor& x) const;
  void collect(const std::string& prefix, Params& params);
  Tensor weightIH, weightHH, biasIH, biasHH, weightIHReverse, weightHHReverse, biasIHReverse, biasHHReverse;
};

// `count` frames mirrored in front of x [B, T, C] (frame 0 is not repeated);
// count < T.
Tensor reflectionPadLeft(const Tensor& x, std::int64_t count);
// [B, S] -> [B, length, S].
Tensor repeatStyle(const Tensor& style, std::int64_t length);
// The tanh approximation of GELU.
Tensor geluNew(const Tensor& x);
// Layer normalisation over the last axis without learned scale or shift.
Tensor plainLayerNorm(const Tensor& x, double eps);

// ---- ALBERT encoder.

struct AlbertLayer {
  explicit AlbertLayer(const KokoroConfig::PLBERT& config);
  Tensor operator()(const Tensor& x, const Tensor& mask) const;
  void collect(const std::string& prefix, Params& params);
  Linear query, key, value, dense;
  LayerNorm attentionNorm;
  Linear ffn, ffnOutput;
  LayerNorm fullLayerNorm;
  std::int64_t heads, headSize;
};

struct CustomAlbert {
  CustomAlbert(const KokoroConfig::PLBERT& config, std::int64_t vocabSize);
  // ids [B, T]; tokenTypes [B, T] or undefined; mask [B, T] of 1/0 or undefined.
  Tensor embed(const Tensor& ids, const Tensor& tokenTypes = {}) const;
  // x [B, T, embeddingSize]; additive mask broadcastable to [B, heads, T, T] or undefined.
  Tensor encode(const Tensor& x, const Tensor& additiveMask) const;
  Tensor operator()(const Tensor& ids, const Tensor& attentionMask = {}, const Tensor& tokenTypes = {}) const;
  void collect(const std::string& prefix, Params& params);
  // The group of layer pass `pass`.
  std::int64_t groupOfPass(std::int64_t pass) const;

  KokoroConfig::PLBERT config;
  Embedding wordEmbeddings, positionEmbeddings, tokenTypeEmbeddings;
  LayerNorm embeddingNorm;
  Linear embeddingHiddenMappingIn;
  std::vector<std::vector<AlbertLayer>> groups;
};

// ---- Style-conditioned blocks.

struct AdaIN1d {
  AdaIN1d(std::int64_t styleDim, std::int64_t features);
  Tensor operator()(const Tensor& x, const Tensor& style) const;
  void collect(const std::string& prefix, Params& params);
  Linear fc;
};

struct AdainResBlk1d {
  AdainResBlk1d(std::int64_t dimIn, std::int64_t dimOut, std::int64_t styleDim, bool upsample);
  Tensor operator()(const Tensor& x, const Tensor& style) const;
  void collect(const std::string& prefix, Params& params);
  Conv1d conv1, conv2;
  AdaIN1d norm1, norm2;
  std::unique_ptr<Conv1d> conv1x1;         // only when dimIn != dimOut
  std::unique_ptr<ConvTranspose1d> pool;   // only when upsampling
  bool upsample;
};

struct AdaLayerNorm {
  AdaLayerNorm(std::int64_t styleDim, std::int64_t channels, float eps);
  Tensor operator()(const Tensor& x, const Tensor& style) const;
  void collect(const std::string& prefix, Params& params);
  Linear fc;
  std::int64_t channels;
  float eps;
};

// ---- Text encoder and prosody predictor.

struct TextEncoder {
  TextEncoder(std::int64_t channels, std::int64_t kernelSize, std::int64_t depth, std::int64_t symbols);
  Tensor operator()(const Tensor& ids) const;
  void collect(const std::string& prefix, Params& params);
  Embedding embedding;
  std::vector<Conv1d> convs;
  std::vector<LayerNorm> norms;
  BiLSTM lstm;
};

struct DurationEncoder {
  DurationEncoder(std::int64_t styleDim, std::int64_t hiddenDim, std::int64_t layers);
  Tensor operator()(const Tensor& x, const Tensor& style) const;
  void collect(const std::string& prefix, Params& params);
  std::vector<BiLSTM> lstms;
  std::vector<AdaLayerNorm> norms;
};

struct ProsodyPredictor {
  ProsodyPredictor(std::int64_t styleDim, std::int64_t hiddenDim, std::int64_t layers, std::int64_t maxDur);
  Tensor durationEncoding(const Tensor& x, const Tensor& style) const;
  Tensor predictDurations(const Tensor& x) const;
  // x [B, frames, hidden + style] -> (F0, N), each [B, 2 x frames].
  std::pair<Tensor, Tensor> F0Ntrain(const Tensor& x, const Tensor& style) const;
  void collect(const std::string& prefix, Params& params);
  DurationEncoder textEncoder;
  BiLSTM lstm;
  Linear durationProj;
  BiLSTM shared;
  std::vector<AdainResBlk1d> F0, N;
  Conv1d F0Proj, NProj;
};

// ---- Vocoder.

// Analysis by strided convolution with windowed cosine/sine kernels and
// synthesis by transposed convolution with the one-sided inverse DFT's kernels
// (1/N for bins 0 and N/2, 2/N for the others); centred with edge-replicating
// padding. Not an identity: the window enters twice and the overlap is not
// normalised, as the trained vocoder and its published export expect.
class ConvSTFT {
 public:
  enum class PaddingMode { replicate, constant };
  ConvSTFT(std::int64_t filterLength, std::int64_t hopLength, std::int64_t winLength, bool center = true,
           PaddingMode padMode = PaddingMode::replicate);
  // x [B, L] -> (magnitude, phase), each [B, F, N/2 + 1].
  std::pair<Tensor, Tensor> transform(const Tensor& x) const;
  // [B, F, N/2 + 1] twice -> [B, samples]; length < 0 keeps every sample.
  Tensor inverse(const Tensor& magnitude, const Tensor& phase, std::int64_t length = -1) const;
  std::int64_t nFFT() const { return nFFT_; }
  std::int64_t freqBins() const { return freqBins_; }
  const std::vector<float>& window() const { return window_; }

 private:
  std::int64_t nFFT_, hop_, freqBins_;
  bool center_;
  PaddingMode padMode_;
  std::vector<float> window_;
  Tensor forwardReal_, forwardImag_;    // [Fb, 1, N]
  Tensor backwardReal_, backwardImag_;  // [Fb, 1, N] as transposed-convolution weights
};

// Periodic Hann window of `winLength`, cut or zero-filled at the end to nFFT.
std::vector<float> hannWindow(std::int64_t winLength, std::int64_t nFFT);

// Linear resampling of `values` to `count` values (left of the first value it
// extrapolates, right of the last it holds the last).
std::vector<float> interpolate1D(const std::vector<float>& values, std::int64_t count);

struct SineGen {
  std::int64_t samplingRate = 24000;
  std::int64_t upsampleScale = 1;
  std::int64_t harmonicNum = 8;
  float sineAmp = 0.1f;
  float noiseStd = 0.003f;
  float voicedThreshold = 10.0f;
  struct Result {
    Tensor sines, uv, noise;  // [B, L, D], [B, L, 1], [B, L, D]
  };
  // f0 [B, L, 1] in Hz per sample. Throws std::invalid_argument outside that shape.
  Result operator()(const Tensor& f0, RandomSource& random) const;
};

struct SourceModuleHnNSF {
  SourceModuleHnNSF(std::int64_t samplingRate, std::int64_t upsampleScale, std::int64_t harmonicNum, float sineAmp,
                    float addNoiseStd, float voicedThreshold);
  // f0 [B, L, 1] -> merged excitation [B, L, 1] (the noise and uv outputs are
  // not needed by the vocoder and are not drawn).
  Tensor operator()(const Tensor& f0, RandomSource& random) const;
  void collect(const std::string& prefix, Params& params);
  SineGen sineGen;
  Linear linear;
};

struct AdaINResBlock1 {
  AdaINResBlock1(std::int64_t channels, std::int64_t kernelSize, const std::vector<std::int64_t>& dilations,
                 std::int64_t styleDim);
  Tensor operator()(const Tensor& x, const Tensor& style) const;
  void collect(const std::string& prefix, Params& params);
  std::vector<Conv1d> convs1, convs2;
  std::vector<AdaIN1d> adain1, adain2;
  std::vector<Tensor> alpha1, alpha2;  // [1, C, 1]
};

struct Generator {
  Generator(std::int64_t styleDim, const KokoroConfig::ISTFTNet& settings);
  // x [B, T2, C0], style [B, S], f0 [B, T2] -> waveform [B, T2 x hop x prod(rates)].
  Tensor operator()(const Tensor& x, const Tensor& style, const Tensor& f0, RandomSource& random) const;
  void collect(const std::string& prefix, Params& params);
  std::int64_t upsampleFactor;  // hop x product of the rates
  SourceModuleHnNSF source;
  std::vector<Conv1d> noiseConvs;
  std::vector<AdaINResBlock1> noiseRes;
  std::vector<ConvTranspose1d> ups;
  std::vector<AdaINResBlock1> resblocks;
  Conv1d convPost;
  std::int64_t numKernels;
  ConvSTFT stft;
};

struct Decoder {
  Decoder(std::int64_t dimIn, std::int64_t styleDim, const KokoroConfig::ISTFTNet& settings);
  // asr [B, T, dimIn], F0Curve and N [B, 2T], style [B, styleDim] -> [B, samples].
  Tensor operator()(const Tensor& asr, const Tensor& F0Curve, const Tensor& N, const Tensor& style,
                    RandomSource& random) const;
  void collect(const std::string& prefix, Params& params);
  AdainResBlk1d encode;
  std::vector<AdainResBlk1d> decode;
  Conv1d F0Conv, NConv, asrRes;
  Generator generator;
};

}  // namespace tolvane::voxmere::nn
