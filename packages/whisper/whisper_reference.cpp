// Written from the network's definition, not from whisper_model.cpp: the
// convolutions are sums of shifted matrix products on the stored [out, kernel,
// in] weights, layer norm, GELU and softmax are spelled out, and every
// decoder call recomputes the whole sequence.
#include "packages/whisper/whisper_reference.h"

#include <ATen/ATen.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "platform/array/array_weights.h"

namespace tolvane::whisper::test_model {

// Holds every weight by its file key, widened to double. The layers below take a key prefix such
// as "encoder.blocks.0.attn" and look up their own tensors under it, so encoder and decoder share
// the same code.
struct ReferenceWhisper::Impl {
  WhisperDimensions dims;
  std::map<std::string, at::Tensor> w;

  // at() throws on an unknown key, so a misnamed weight stops the run.
  const at::Tensor& get(const std::string& key) const { return w.at(key); }

  // Normalizes over the last dimension with the variance divided by n, not n - 1. The 1e-5 inside
  // the root keeps a constant row from dividing by zero. A row {1, 3} has mean 2 and variance 1
  // and becomes about {-1, 1} before weight and bias.
  static at::Tensor layerNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
    const at::Tensor mean = x.mean(-1, true);
    const at::Tensor var = (x - mean).square().mean(-1, true);
    return (x - mean) / (var + 1e-5).sqrt() * weight + bias;
  }
  // The exact form with erf, not the tanh approximation; the two differ by more than rounding.
  static at::Tensor gelu(const at::Tensor& x) { return 0.5 * x * (1.0 + at::erf(x / std::sqrt(2.0))); }
  // Weights are stored [out, in] and the rows of x are the vectors, hence the transpose: [T, in] x
  // [in, out].
  at::Tensor linear(const std::string& path, const at::Tensor& x, bool bias = true) const {
    at::Tensor y = at::matmul(x, get(path + ".weight").t());
    return bias ? y + get(path + ".bias") : y;
  }
  at::Tensor norm(const std::string& path, const at::Tensor& x) const {
    return layerNorm(x, get(path + ".weight"), get(path + ".bias"));
  }
  // x [T, C_in] -> [T_out, C_out]; kernel 3, padding 1.
  at::Tensor conv(const std::string& path, const at::Tensor& x, int stride) const {
    const at::Tensor weight = get(path + ".weight");  // [out, 3, in]
    const std::int64_t t = x.size(0);
    const at::Tensor padded = at::cat({at::zeros({1, x.size(1)}, at::kDouble), x, at::zeros({1, x.size(1)}, at::kDouble)});
    // Padding adds two rows and the kernel spans three. With t = 3000, stride 1 gives 3000 rows
    // and stride 2 gives 2999 / 2 + 1 = 1500.
    const std::int64_t outLength = (t + 2 - 3) / stride + 1;
    at::Tensor out = at::zeros({outLength, weight.size(0)}, at::kDouble) + get(path + ".bias");
    for (std::int64_t k = 0; k < 3; ++k) {
      // Output row i needs padded row i * stride + k. The narrowed range ends exactly on the last
      // such row, so each k yields outLength rows. With t = 4 and stride 2, k = 1 picks padded
      // rows 1 and 3.
      const at::Tensor rows = padded.narrow(0, k, stride * (outLength - 1) + 1).slice(0, 0, c10::nullopt, stride);
      out = out + at::matmul(rows, weight.select(1, k).t());
    }
    return out;
  }
  // Queries come from x, keys and values from source: the same tensor for self-attention, the
  // audio features for cross-attention. The key projection has no bias.
  at::Tensor attention(const std::string& path, const at::Tensor& x, const at::Tensor& source, bool causal,
                       std::int64_t heads) const {
    const at::Tensor q = linear(path + ".query", x), k = linear(path + ".key", source, false),
                     v = linear(path + ".value", source);
    // The state width must be a multiple of heads, since each head takes d adjacent columns.
    const std::int64_t d = q.size(1) / heads;
    std::vector<at::Tensor> parts;
    for (std::int64_t h = 0; h < heads; ++h) {
      const at::Tensor qh = q.narrow(1, h * d, d), kh = k.narrow(1, h * d, d), vh = v.narrow(1, h * d, d);
      at::Tensor scores = at::matmul(qh, kh.t()) / std::sqrt(static_cast<double>(d));
      // triu(1) keeps the -1e9 strictly above the diagonal, so position i sees positions 0 to i;
      // after exp the masked entries are exactly 0.
      if (causal) scores = scores + at::full({x.size(0), source.size(0)}, -1e9, at::kDouble).triu(1);
      // Subtracting the row's maximum leaves the softmax unchanged and makes the largest exponent
      // 0, so exp cannot overflow.
      const at::Tensor e = (scores - std::get<0>(scores.max(1, true))).exp();
      parts.push_back(at::matmul(e / e.sum(1, true), vh));
    }
    return linear(path + ".out", at::cat(parts, 1));
  }
  // Normalizes its own input; the caller adds the residual.
  at::Tensor mlp(const std::string& path, const at::Tensor& x) const {
    return linear(path + ".mlp2", gelu(linear(path + ".mlp1", norm(path + ".mlp_ln", x))));
  }
};

ReferenceWhisper::ReferenceWhisper(const WhisperDimensions& dims, const std::filesystem::path& weightsFile)
    : impl_(std::make_unique<Impl>()) {
  impl_->dims = dims;
  const array::Weights weights = array::loadArrayFile(weightsFile);
  for (const std::string& key : weights.keys()) {
    const std::vector<float> values = weights.floats(key);
    const array::Weights::Info info = weights.info(key);
    at::Tensor t = at::empty(info.shape, at::kFloat);
    // The values are floats, so they fill a float tensor first; widening it to double afterwards
    // is exact.
    std::memcpy(t.data_ptr<float>(), values.data(), values.size() * sizeof(float));
    impl_->w[key] = t.to(at::kDouble);
  }
}
// Defined here because destroying the unique_ptr needs the complete Impl.
ReferenceWhisper::~ReferenceWhisper() = default;

std::vector<double> ReferenceWhisper::encode(std::span<const float> mel) const {
  const Impl& m = *impl_;
  const WhisperDimensions& d = m.dims;
  // mel must hold exactly 2 x nAudioCtx x nMels floats, as the copy takes its size from mel. The
  // stride of 2 in conv2 then brings the rows down to nAudioCtx, the length of the position table.
  at::Tensor x = at::empty({2 * d.nAudioCtx, d.nMels}, at::kFloat);
  std::memcpy(x.data_ptr<float>(), mel.data(), mel.size() * sizeof(float));
  x = Impl::gelu(m.conv("encoder.conv1", x.to(at::kDouble), 1));
  x = Impl::gelu(m.conv("encoder.conv2", x, 2));
  // The position table as defined: increment, inverse timescales and times in
  // float32, then sines and cosines.
  const std::int64_t half = d.nAudioState / 2;
  at::Tensor table = at::empty({d.nAudioCtx, d.nAudioState}, at::kDouble);
  // Dividing by half - 1 makes the last inverse timescale 1/10000, and needs half to be at least
  // 2. Computing this in double would change the low digits of the table.
  const float increment = static_cast<float>(-std::log(10'000.0)) / static_cast<float>(half - 1);
  for (std::int64_t j = 0; j < half; ++j) {
    const float inv = std::exp(increment * static_cast<float>(j));
    for (std::int64_t p = 0; p < d.nAudioCtx; ++p) {
      const double t = static_cast<double>(static_cast<float>(p) * inv);
      table[p][j] = std::sin(t);
      table[p][half + j] = std::cos(t);
    }
  }
  x = x + table;
  for (std::int64_t i = 0; i < d.nAudioLayer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i);
    const at::Tensor h = m.norm(p + ".attn_ln", x);
    x = x + m.attention(p + ".attn", h, h, false, d.nAudioHead);
    x = x + m.mlp(p, x);
  }
  // The pointer range below reads memory in order, which needs a contiguous tensor.
  x = m.norm("encoder.ln_post", x).contiguous();
  return {x.data_ptr<double>(), x.data_ptr<double>() + x.numel()};
}

std::vector<std::vector<double>> ReferenceWhisper::logits(std::span<const double> features,
                                                          std::span<const std::int32_t> tokens,
                                                          std::span<const std::int64_t> rows) const {
  const Impl& m = *impl_;
  const WhisperDimensions& d = m.dims;
  at::Tensor audio = at::empty({d.nAudioCtx, d.nAudioState}, at::kDouble);
  std::memcpy(audio.data_ptr<double>(), features.data(), features.size() * sizeof(double));
  const auto n = static_cast<std::int64_t>(tokens.size());
  at::Tensor ids = at::empty({n}, at::kLong);
  for (std::int64_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(tokens[static_cast<std::size_t>(i)]);
  const at::Tensor embedding = m.get("decoder.token_embedding.weight");
  // Positions count from 0 for the first token, prompt included; narrow throws when n exceeds the
  // rows of the table.
  at::Tensor x = embedding.index_select(0, ids) + m.get("decoder.positional_embedding").narrow(0, 0, n);
  for (std::int64_t i = 0; i < d.nTextLayer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    const at::Tensor h = m.norm(p + ".attn_ln", x);
    x = x + m.attention(p + ".attn", h, h, true, d.nTextHead);
    x = x + m.attention(p + ".cross_attn", m.norm(p + ".cross_attn_ln", x), audio, false, d.nTextHead);
    x = x + m.mlp(p, x);
  }
  const at::Tensor last = m.norm("decoder.ln", x);
  std::vector<std::vector<double>> out;
  for (std::int64_t r : rows) {
    // The token embedding doubles as the output projection: [nVocab, state] times one state vector
    // gives a logit per token.
    const at::Tensor row = at::matmul(embedding, last[r]).contiguous();
    out.emplace_back(row.data_ptr<double>(), row.data_ptr<double>() + d.nVocab);
  }
  return out;
}

}  // namespace tolvane::whisper::test_model
