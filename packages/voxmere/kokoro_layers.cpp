// The speech network's layers up to the vocoder: PyTorch-layout convolutions
// and LSTM, the ALBERT encoder, the style-conditioned blocks, the text encoder
// and the prosody predictor.
#include "packages/voxmere/kokoro_layers.h"

#include <ATen/ATen.h>

#include <cmath>
#include <stdexcept>

namespace tolvane::voxmere::nn {
namespace {

// Channels-last to LibTorch's channels-first and back.
Tensor toChannelsFirst(const Tensor& x) { return x.transpose(1, 2); }
// The same swap of axes 1 and 2 as above; the two names only show the direction at the call. Both
// return views, not copies.
Tensor toChannelsLast(const Tensor& x) { return x.transpose(1, 2); }

// Scales each slice along the first axis to length g. A slice holding 3 and 4 has s = 25, so with
// g = 2 it becomes 1.2 and 1.6.
Tensor weightNormalised(const Tensor& g, const Tensor& v) {
  const Tensor s = (v * v).sum({1, 2}, /*keepdim=*/true);
  // The 1e-12 keeps an all-zero v, the state after construction, at 0; without it the product
  // would be 0 times infinity, a NaN.
  return (g * v) * at::rsqrt(s + 1e-12);
}

// Run before the axes are swapped or read by number, so a wrong rank is reported with the name of
// the input.
void requireRank(const Tensor& x, std::int64_t rank, const char* what) {
  if (x.dim() != rank) throw std::invalid_argument(std::string(what) + ": wrong number of axes");
}

}  // namespace

Tensor zerosF(at::IntArrayRef shape) { return at::zeros(shape, at::kFloat); }
Tensor onesF(at::IntArrayRef shape) { return at::ones(shape, at::kFloat); }

// ---- Plain layers.

Linear::Linear(std::int64_t in, std::int64_t out, bool withBias) : weight(zerosF({out, in})) {
  // Without a bias the tensor stays undefined, which at::linear takes as no bias and collect uses
  // to leave the key out.
  if (withBias) bias = zerosF({out});
}

// The weight is stored as {out, in} and applied to the last axis, so leading axes such as batch
// and frames pass through.
Tensor Linear::operator()(const Tensor& x) const { return at::linear(x, weight, bias); }

// Hands over the address of each member under its full key. The prefix must already end in its
// dot, and the layer must stay where it is for as long as those addresses are used.
void Linear::collect(const std::string& prefix, Params& params) {
  params.registerParameter(prefix + "weight", &weight);
  if (bias.defined()) params.registerParameter(prefix + "bias", &bias);
}

Embedding::Embedding(std::int64_t count, std::int64_t width) : weight(zerosF({count, width})) {}

Tensor Embedding::operator()(const Tensor& ids) const {
  // min and max throw on an empty tensor, so the range check is skipped when there are no ids.
  if (ids.numel() > 0) {
    const std::int64_t low = ids.min().item<std::int64_t>();
    const std::int64_t high = ids.max().item<std::int64_t>();
    // A table of 178 rows accepts ids 0 to 177; anything else throws here before the lookup.
    if (low < 0 || high >= weight.size(0)) throw std::out_of_range("embedding id outside its table");
  }
  // Ids may come in another integer type, as the kInt token types made in CustomAlbert::embed do.
  return at::embedding(weight, ids.to(at::kLong));
}

void Embedding::collect(const std::string& prefix, Params& params) {
  params.registerParameter(prefix + "weight", &weight);
}

LayerNorm::LayerNorm(std::int64_t width, float epsilon, bool gammaBeta)
    : weight(onesF({width})), bias(zerosF({width})), eps(epsilon), gammaBetaKeys(gammaBeta) {}

// Normalises over the last axis only, each frame on its own. Until weights are loaded the scale is
// 1 and the offset 0.
Tensor LayerNorm::operator()(const Tensor& x) const { return at::layer_norm(x, {weight.size(0)}, weight, bias, eps); }

void LayerNorm::collect(const std::string& prefix, Params& params) {
  // The flag changes only the names under which the tensors are registered, not the arithmetic;
  // TextEncoder sets it.
  params.registerParameter(prefix + (gammaBetaKeys ? "gamma" : "weight"), &weight);
  params.registerParameter(prefix + (gammaBetaKeys ? "beta" : "bias"), &bias);
}

ConvWeights::ConvWeights(std::vector<std::int64_t> shape, std::int64_t biasCount, bool withBias, bool norm)
    : weightNorm(norm) {
  // With weight normalisation there is one gain per slice of the first axis, and the plain weight
  // stays undefined. The bias length is passed separately because in a transposed convolution the
  // first axis counts inputs, not outputs.
  if (norm) {
    weightG = onesF({shape[0], 1, 1});
    weightV = zerosF(shape);
  } else {
    weight = zerosF(shape);
  }
  if (withBias) bias = zerosF({biasCount});
}

// The normalised weight is computed anew on each call, so changes to weightG or weightV take
// effect at once, at the cost of repeating the work.
Tensor ConvWeights::effectiveWeight() const { return weightNorm ? weightNormalised(weightG, weightV) : weight; }

void ConvWeights::collect(const std::string& prefix, Params& params) {
  if (weightNorm) {
    params.registerParameter(prefix + "weight_g", &weightG);
    params.registerParameter(prefix + "weight_v", &weightV);
  } else {
    params.registerParameter(prefix + "weight", &weight);
  }
  if (bias.defined()) params.registerParameter(prefix + "bias", &bias);
}

namespace {
// Called inside the constructors' initialisers, so a group count of 0 throws before it is used as
// a divisor.
std::int64_t checkedGroups(std::int64_t groups) {
  if (groups <= 0) throw std::invalid_argument("convolution groups must be positive");
  return groups;
}
}  // namespace

Conv1d::Conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, ConvSettings s, bool withBias, bool norm)
    : ConvWeights({out, in / checkedGroups(s.groups), kernel}, out, withBias, norm), settings(s) {}

Tensor Conv1d::operator()(const Tensor& x) const {
  requireRank(x, 3, "convolution input");
  // The input is batch, frames, channels, while at::conv1d wants the channels on axis 1, hence the
  // swap before and after.
  const Tensor y = at::conv1d(toChannelsFirst(x), effectiveWeight(), bias, {settings.stride}, {settings.padding},
                              {settings.dilation}, settings.groups);
  return toChannelsLast(y);
}

ConvTranspose1d::ConvTranspose1d(std::int64_t in, std::int64_t out, std::int64_t kernel, ConvSettings s,
                                 bool withBias, bool norm)
    : ConvWeights({in, out / checkedGroups(s.groups), kernel}, out, withBias, norm), settings(s) {}

// The argument order differs from at::conv1d: output padding and groups come before dilation here,
// so the lists cannot be copied from one call to the other.
Tensor ConvTranspose1d::operator()(const Tensor& x) const {
  requireRank(x, 3, "transposed convolution input");
  // The depthwise layer (groups = channels, one output per input channel) is
  // LibTorch's grouped transposed convolution; it computes the same sums as
  // the direct per-tap formula.
  const Tensor y = at::conv_transpose1d(toChannelsFirst(x), effectiveWeight(), bias, {settings.stride},
                                        {settings.padding}, {settings.outputPadding}, settings.groups,
                                        {settings.dilation});
  return toChannelsLast(y);
}

// Each tensor stacks the weights of the four gates along its first axis, hence 4 * hidden rows;
// the reverse set serves the backward pass.
BiLSTM::BiLSTM(std::int64_t input, std::int64_t hidden)
    : weightIH(zerosF({4 * hidden, input})),
      weightHH(zerosF({4 * hidden, hidden})),
      biasIH(zerosF({4 * hidden})),
      biasHH(zerosF({4 * hidden})),
      weightIHReverse(zerosF({4 * hidden, input})),
      weightHHReverse(zerosF({4 * hidden, hidden})),
      biasIHReverse(zerosF({4 * hidden})),
      biasHHReverse(zerosF({4 * hidden})) {}

Tensor BiLSTM::operator()(const Tensor& x) const {
  requireRank(x, 3, "LSTM input");
  if (x.size(1) < 1) throw std::invalid_argument("LSTM input has no frames");
  // Column counts of the two weight matrices give the input and hidden widths, so no separate size
  // fields have to be kept in step.
  if (x.size(2) != weightIH.size(1)) throw std::invalid_argument("LSTM input width differs from its weights");
  const std::int64_t hidden = weightHH.size(1);
  // One state per direction, so 2 on the first axis. The same zeros serve as the hidden and the
  // cell state, in the type and on the device of x.
  const Tensor h0 = at::zeros({2, x.size(0), hidden}, x.options());
  // PyTorch's own one-layer bidirectional LSTM: the same gate order and
  // equations, forward and reversed passes concatenated forward first.
  auto out = at::lstm(x, {h0, h0},
                      {weightIH, weightHH, biasIH, biasHH, weightIHReverse, weightHHReverse, biasIHReverse,
                       biasHHReverse},
                      /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0, /*train=*/false,
                      /*bidirectional=*/true, /*batch_first=*/true);
  // Keeps the output sequence, 2 * hidden wide, and drops the final states. Callers pass half the
  // width they want back.
  return std::get<0>(out);
}

void BiLSTM::collect(const std::string& prefix, Params& params) {
  params.registerParameter(prefix + "weight_ih_l0", &weightIH);
  params.registerParameter(prefix + "weight_hh_l0", &weightHH);
  params.registerParameter(prefix + "bias_ih_l0", &biasIH);
  params.registerParameter(prefix + "bias_hh_l0", &biasHH);
  params.registerParameter(prefix + "weight_ih_l0_reverse", &weightIHReverse);
  params.registerParameter(prefix + "weight_hh_l0_reverse", &weightHHReverse);
  params.registerParameter(prefix + "bias_ih_l0_reverse", &biasIHReverse);
  params.registerParameter(prefix + "bias_hh_l0_reverse", &biasHHReverse);
}

// Puts count mirrored frames in front without repeating the edge frame: with count 2, a b c d
// becomes c b a b c d. A count of 0 or less returns x itself.
Tensor reflectionPadLeft(const Tensor& x, std::int64_t count) {
  requireRank(x, 3, "reflection padding input");
  if (count <= 0) return x;
  // The first index taken is count, so the sequence needs at least count + 1 frames.
  if (count >= x.size(1)) throw std::invalid_argument("reflection padding longer than the sequence");
  const Tensor index = at::arange(count, 0, -1, at::kLong);
  return at::cat({x.index_select(1, index), x}, 1);
}

Tensor repeatStyle(const Tensor& style, std::int64_t length) {
  requireRank(style, 2, "style");
  // expand gives a view in which all frames share the same memory, so the result must not be
  // written in place.
  return style.unsqueeze(1).expand({style.size(0), length, style.size(1)});
}

// The tanh approximation of GELU, with k the square root of 2 / pi. For x = 1 the tanh is about
// 0.682 and the result about 0.841.
Tensor geluNew(const Tensor& x) {
  const float k = 0.7978846f;
  return (0.5 * x) * (1.0 + at::tanh(k * (x + 0.044715 * x * x * x)));
}

// The empty braces pass no weight and no bias; AdaLayerNorm supplies scale and offset from the
// style instead.
Tensor plainLayerNorm(const Tensor& x, double eps) { return at::layer_norm(x, {x.size(-1)}, {}, {}, eps); }

// ---- ALBERT encoder.

AlbertLayer::AlbertLayer(const KokoroConfig::PLBERT& c)
    : query(c.hiddenSize, c.hiddenSize),
      key(c.hiddenSize, c.hiddenSize),
      value(c.hiddenSize, c.hiddenSize),
      dense(c.hiddenSize, c.hiddenSize),
      attentionNorm(c.hiddenSize, c.layerNormEps),
      ffn(c.hiddenSize, c.intermediateSize),
      ffnOutput(c.intermediateSize, c.hiddenSize),
      fullLayerNorm(c.hiddenSize, c.layerNormEps),
      heads(c.numAttentionHeads),
      headSize(c.numAttentionHeads > 0 ? c.hiddenSize / c.numAttentionHeads : 0) {
  // The body runs after the initialisers, so headSize guards its own division against 0 heads
  // above. A width of 768 with 12 heads gives 64 per head.
  if (c.numAttentionHeads <= 0 || c.hiddenSize % c.numAttentionHeads != 0)
    throw std::invalid_argument("attention heads must divide the hidden size");
}

Tensor AlbertLayer::operator()(const Tensor& x, const Tensor& mask) const {
  const std::int64_t b = x.size(0), t = x.size(1);
  // Turns batch, frames, width into batch, heads, frames, headSize, so the matrix products below
  // run for each head separately.
  const auto split = [&](const Tensor& y) { return y.reshape({b, t, heads, headSize}).transpose(1, 2); };
  const Tensor q = split(query(x)), k = split(key(x)), v = split(value(x));
  const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
  Tensor scores = at::matmul(q, k.transpose(-1, -2)) * scale;
  // The mask is added before the softmax: 0 leaves a score alone, and minus infinity gives that
  // position a weight of 0.
  if (mask.defined()) scores = scores + mask;
  // The heads must move back next to headSize before the reshape; otherwise it would mix values of
  // different frames.
  const Tensor o = at::matmul(at::softmax(scores, -1), v).transpose(1, 2).reshape({b, t, heads * headSize});
  // The normalisation follows the residual sum, here and after the feed-forward part, so the order
  // cannot be swapped without changing what the weights mean.
  const Tensor a = attentionNorm(x + dense(o));
  const Tensor f = ffnOutput(geluNew(ffn(a)));
  return fullLayerNorm(a + f);
}

void AlbertLayer::collect(const std::string& prefix, Params& params) {
  query.collect(prefix + "attention.query.", params);
  key.collect(prefix + "attention.key.", params);
  value.collect(prefix + "attention.value.", params);
  dense.collect(prefix + "attention.dense.", params);
  attentionNorm.collect(prefix + "attention.LayerNorm.", params);
  ffn.collect(prefix + "ffn.", params);
  ffnOutput.collect(prefix + "ffn_output.", params);
  fullLayerNorm.collect(prefix + "full_layer_layer_norm.", params);
}

CustomAlbert::CustomAlbert(const KokoroConfig::PLBERT& c, std::int64_t vocabSize)
    : config(c),
      wordEmbeddings(vocabSize, c.embeddingSize),
      positionEmbeddings(c.maxPositionEmbeddings, c.embeddingSize),
      tokenTypeEmbeddings(c.typeVocabSize, c.embeddingSize),
      embeddingNorm(c.embeddingSize, c.layerNormEps),
      embeddingHiddenMappingIn(c.embeddingSize, c.hiddenSize) {
  // At least one group is needed because groupOfPass divides by the group count. An innerGroupNum
  // of 0 is accepted and gives groups that leave their input unchanged.
  if (c.numHiddenGroups < 1 || c.innerGroupNum < 0 || c.numHiddenLayers < 0)
    throw std::invalid_argument("ALBERT needs at least one layer group");
  groups.resize(static_cast<std::size_t>(c.numHiddenGroups));
  for (auto& group : groups)
    for (std::int64_t l = 0; l < c.innerGroupNum; ++l) group.emplace_back(c);
}

Tensor CustomAlbert::embed(const Tensor& ids, const Tensor& tokenTypes) const {
  const std::int64_t b = ids.size(0), t = ids.size(1);
  // Positions run from 0 to t - 1, so an input longer than the position table, say 513 ids for 512
  // rows, throws in the Embedding range check.
  const Tensor positions = at::arange(t, at::kLong).unsqueeze(0).expand({b, t});
  // Without token types each id counts as type 0.
  const Tensor types = tokenTypes.defined() ? tokenTypes : at::zeros({b, t}, at::kInt);
  const Tensor e = wordEmbeddings(ids) + positionEmbeddings(positions) + tokenTypeEmbeddings(types);
  return embeddingNorm(e);
}

// Spreads the passes evenly over the groups, rounding down. With 12 passes and 3 groups the ratio
// is 4, so pass 7 gives 1.75 and uses group 1. With 0 passes the ratio is 0, but encode then never
// calls this.
std::int64_t CustomAlbert::groupOfPass(std::int64_t pass) const {
  const float ratio = static_cast<float>(config.numHiddenLayers) / static_cast<float>(config.numHiddenGroups);
  return static_cast<std::int64_t>(static_cast<float>(pass) / ratio);
}

Tensor CustomAlbert::encode(const Tensor& x, const Tensor& additiveMask) const {
  Tensor h = embeddingHiddenMappingIn(x);
  for (std::int64_t pass = 0; pass < config.numHiddenLayers; ++pass) {
    // Passes of the same group reuse the same layer objects: with one group of one layer, 12
    // passes apply one set of weights 12 times.
    for (const AlbertLayer& layer : groups.at(static_cast<std::size_t>(groupOfPass(pass)))) h = layer(h, additiveMask);
  }
  return h;
}

Tensor CustomAlbert::operator()(const Tensor& ids, const Tensor& attentionMask, const Tensor& tokenTypes) const {
  const Tensor e = embed(ids, tokenTypes);
  Tensor mask;
  // The log turns 1 into 0 and 0 into minus infinity, the additive form AlbertLayer expects. The
  // two new axes make the shape batch, 1, 1, frames, which spreads over heads and query positions.
  // Without an attention mask it stays undefined and the layers skip it.
  if (attentionMask.defined()) mask = at::log(attentionMask.to(e.scalar_type()).unsqueeze(1).unsqueeze(2));
  return encode(e, mask);
}

void CustomAlbert::collect(const std::string& prefix, Params& params) {
  wordEmbeddings.collect(prefix + "embeddings.word_embeddings.", params);
  positionEmbeddings.collect(prefix + "embeddings.position_embeddings.", params);
  tokenTypeEmbeddings.collect(prefix + "embeddings.token_type_embeddings.", params);
  embeddingNorm.collect(prefix + "embeddings.LayerNorm.", params);
  embeddingHiddenMappingIn.collect(prefix + "encoder.embedding_hidden_mapping_in.", params);
  // Keys follow the nesting, for example encoder.albertLayerGroups.0.albertLayers.0.ffn.weight
  // after the prefix.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t l = 0; l < groups[g].size(); ++l) {
      groups[g][l].collect(prefix + "encoder.albertLayerGroups." + std::to_string(g) + ".albertLayers." +
                               std::to_string(l) + ".",
                           params);
    }
  }
}

// ---- Style-conditioned blocks.

AdaIN1d::AdaIN1d(std::int64_t styleDim, std::int64_t features) : fc(styleDim, 2 * features) {}

Tensor AdaIN1d::operator()(const Tensor& x, const Tensor& style) const {
  const Tensor h = fc(style);
  // The first half of the projection is the scale and the second the offset; swapping them would
  // misread the loaded weights. Each gets a frame axis of 1 so it applies to all frames.
  const auto halves = h.chunk(2, -1);
  const Tensor gamma = halves[0].unsqueeze(1), beta = halves[1].unsqueeze(1);
  const Tensor mean = x.mean({1}, /*keepdim=*/true);
  // Mean and variance are taken per channel over the frames. Dividing by the frame count, not by
  // one less, gives 0 for a single frame instead of 0 / 0, and the 1e-5 below keeps the root
  // finite.
  const Tensor variance = x.var({1}, /*unbiased=*/false, /*keepdim=*/true);
  const Tensor n = (x - mean) * at::rsqrt(variance + 1e-5);
  // Adding 1 means a projection of 0 leaves the normalised input as it is.
  return (1.0 + gamma) * n + beta;
}

void AdaIN1d::collect(const std::string& prefix, Params& params) { fc.collect(prefix + "fc.", params); }

AdainResBlk1d::AdainResBlk1d(std::int64_t dimIn, std::int64_t dimOut, std::int64_t styleDim, bool up)
    : conv1(dimIn, dimOut, 3, {.padding = 1}, true, true),
      conv2(dimOut, dimOut, 3, {.padding = 1}, true, true),
      norm1(styleDim, dimIn),
      norm2(styleDim, dimOut),
      upsample(up) {
  // The shortcut needs its own convolution only when the widths differ; otherwise the input is
  // added directly.
  if (dimIn != dimOut) conv1x1 = std::make_unique<Conv1d>(dimIn, dimOut, 1, ConvSettings{}, false, true);
  if (up) {
    // Doubles the length: t frames give 2(t - 1) - 2 + 2 + 1 + 1 = 2t, so 5 become 10. That has to
    // match the repeated frames of the shortcut, or the sum fails.
    pool = std::make_unique<ConvTranspose1d>(
        dimIn, dimIn, 3, ConvSettings{.stride = 2, .padding = 1, .groups = dimIn, .outputPadding = 1}, true, true);
  }
}

Tensor AdainResBlk1d::operator()(const Tensor& x, const Tensor& style) const {
  Tensor h = at::leaky_relu(norm1(x, style), 0.2);
  if (pool) h = (*pool)(h);
  h = conv2(at::leaky_relu(norm2(conv1(h), style), 0.2));
  Tensor y = x;
  // Repeats each frame in place, a b becoming a a b b, to match the doubled length of h.
  if (upsample) y = y.repeat_interleave(2, 1);
  if (conv1x1) y = (*conv1x1)(y);
  // The factor is 1 / sqrt(2), which keeps the variance of a sum of two independent branches of
  // equal variance unchanged.
  return (h + y) * 0.70710677f;
}

void AdainResBlk1d::collect(const std::string& prefix, Params& params) {
  conv1.collect(prefix + "conv1.", params);
  conv2.collect(prefix + "conv2.", params);
  norm1.collect(prefix + "norm1.", params);
  norm2.collect(prefix + "norm2.", params);
  if (conv1x1) conv1x1->collect(prefix + "conv1x1.", params);
  if (pool) pool->collect(prefix + "pool.", params);
}

AdaLayerNorm::AdaLayerNorm(std::int64_t styleDim, std::int64_t width, float epsilon)
    : fc(styleDim, 2 * width), channels(width), eps(epsilon) {}

// Unlike AdaIN1d, this normalises each frame across its channels, so a frame's result does not
// depend on the other frames.
Tensor AdaLayerNorm::operator()(const Tensor& x, const Tensor& style) const {
  const auto halves = fc(style).chunk(2, -1);
  return (1.0 + halves[0].unsqueeze(1)) * plainLayerNorm(x, eps) + halves[1].unsqueeze(1);
}

void AdaLayerNorm::collect(const std::string& prefix, Params& params) { fc.collect(prefix + "fc.", params); }

// ---- Text encoder and prosody predictor.

TextEncoder::TextEncoder(std::int64_t channels, std::int64_t kernelSize, std::int64_t depth, std::int64_t symbols)
    : embedding(symbols, channels), lstm(channels, channels / 2) {
  for (std::int64_t i = 0; i < depth; ++i) {
    // The padding keeps the length for odd kernels: 5 gives 2 on each side. An even kernel would
    // shorten the sequence by one frame per layer.
    convs.emplace_back(channels, channels, kernelSize, ConvSettings{.padding = (kernelSize - 1) / 2}, true, true);
    norms.emplace_back(channels, 1e-5f, /*gammaBetaKeys=*/true);
  }
}

Tensor TextEncoder::operator()(const Tensor& ids) const {
  Tensor x = embedding(ids);
  // convs and norms are filled in step, so one index serves both. The LSTM then returns the full
  // width for even channel counts, half from each direction.
  for (std::size_t i = 0; i < convs.size(); ++i) x = at::leaky_relu(norms[i](convs[i](x)), 0.2);
  return lstm(x);
}

void TextEncoder::collect(const std::string& prefix, Params& params) {
  embedding.collect(prefix + "embedding.", params);
  for (std::size_t i = 0; i < convs.size(); ++i) {
    convs[i].collect(prefix + "cnn." + std::to_string(i) + ".conv.", params);
    norms[i].collect(prefix + "cnn." + std::to_string(i) + ".norm.", params);
  }
  lstm.collect(prefix + "lstm.", params);
}

DurationEncoder::DurationEncoder(std::int64_t styleDim, std::int64_t hiddenDim, std::int64_t layers) {
  for (std::int64_t k = 0; k < layers; ++k) {
    // The input is wider than the output: with style 128 and hidden 512 each LSTM takes 640
    // channels and returns 512.
    lstms.emplace_back(styleDim + hiddenDim, hiddenDim / 2);
    norms.emplace_back(styleDim, hiddenDim, 1e-5f);
  }
}

Tensor DurationEncoder::operator()(const Tensor& x, const Tensor& style) const {
  const Tensor sr = repeatStyle(style, x.size(1));
  Tensor h = at::cat({x, sr}, -1);
  for (std::size_t k = 0; k < lstms.size(); ++k) {
    h = lstms[k](h);
    // The LSTM has narrowed h to hiddenDim, so the style is appended again for the next layer. The
    // last result carries it too, giving the width styleDim + hiddenDim that ProsodyPredictor's
    // LSTMs take.
    h = at::cat({norms[k](h, style), sr}, -1);
  }
  return h;
}

void DurationEncoder::collect(const std::string& prefix, Params& params) {
  for (std::size_t k = 0; k < lstms.size(); ++k) {
    // LSTMs and norms share one numbered list in the keys, LSTMs on even and norms on odd places:
    // k = 1 gives 2 and 3.
    lstms[k].collect(prefix + "lstms." + std::to_string(2 * k) + ".", params);
    norms[k].collect(prefix + "lstms." + std::to_string(2 * k + 1) + ".", params);
  }
}

ProsodyPredictor::ProsodyPredictor(std::int64_t s, std::int64_t h, std::int64_t layers, std::int64_t maxDur)
    : textEncoder(s, h, layers),
      lstm(s + h, h / 2),
      durationProj(h, maxDur),
      shared(s + h, h / 2),
      F0Proj(h / 2, 1, 1, ConvSettings{}, true, false),
      NProj(h / 2, 1, 1, ConvSettings{}, true, false) {
  // Both stacks have the same shape; the middle block doubles the frames and halves the channels,
  // so the projections take h / 2.
  for (auto* blocks : {&F0, &N}) {
    blocks->emplace_back(h, h, s, false);
    blocks->emplace_back(h, h / 2, s, true);
    blocks->emplace_back(h / 2, h / 2, s, false);
  }
}

Tensor ProsodyPredictor::durationEncoding(const Tensor& x, const Tensor& style) const { return textEncoder(x, style); }

// Expects the output of durationEncoding, with the style still appended, and returns maxDur raw
// scores per phoneme with no activation applied.
Tensor ProsodyPredictor::predictDurations(const Tensor& x) const { return durationProj(lstm(x)); }

// Both stacks start from the same LSTM output and then run apart. Each returns one value per frame
// at twice the input length, so 10 frames give two tensors of 20 per batch entry.
std::pair<Tensor, Tensor> ProsodyPredictor::F0Ntrain(const Tensor& x, const Tensor& style) const {
  const Tensor y = shared(x);
  Tensor f = y, n = y;
  for (const AdainResBlk1d& block : F0) f = block(f, style);
  for (const AdainResBlk1d& block : N) n = block(n, style);
  return {F0Proj(f).squeeze(-1), NProj(n).squeeze(-1)};
}

void ProsodyPredictor::collect(const std::string& prefix, Params& params) {
  textEncoder.collect(prefix + "text_encoder.", params);
  lstm.collect(prefix + "lstm.", params);
  durationProj.collect(prefix + "duration_proj.linear_layer.", params);
  shared.collect(prefix + "shared.", params);
  for (std::size_t i = 0; i < F0.size(); ++i) F0[i].collect(prefix + "F0." + std::to_string(i) + ".", params);
  for (std::size_t i = 0; i < N.size(); ++i) N[i].collect(prefix + "N." + std::to_string(i) + ".", params);
  F0Proj.collect(prefix + "F0_proj.", params);
  NProj.collect(prefix + "N_proj.", params);
}

}  // namespace tolvane::voxmere::nn
