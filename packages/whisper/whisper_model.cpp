// The Whisper network in ATen operations, float32 on the CPU (LibTorch 1.13
// computes no float16 there). Attention is our own: LibTorch 1.13 has no fused
// kernel. The encoder's attention runs one head and slice of queries at a
// time, so its scores stay in cache. A decoder step of one token is
// matrix-vector products over the weights as stored, bound by how fast the
// weights come from memory, so it spreads them over the threads.
#include "packages/whisper/whisper_model.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/array/array_module.h"
#include "platform/array/one_blas_thread.h"

namespace tolvane::whisper {
namespace {

using array::LayerNorm;
using array::Linear;
using array::Module;
using array::OneBlasThread;

constexpr double kLayerNormEps = 1e-5;

// The encoder divides its work among LibTorch's threads itself, one BLAS
// thread inside each. Decoder steps do the same with their matrix-vector
// slices: next to a spinning BLAS pool every small LibTorch operation of a
// step would wait for cores.

// Rows per task: enough for the products to run near their full rate, few
// enough that every thread gets several slices of a 1500-position window.
constexpr std::int64_t kRowSlice = 64;
// Queries per attention task: each task has BLAS copy (pack) the head's keys
// and values, so fewer, larger tasks copy less.
constexpr std::int64_t kAttentionRows = 128;

// fn(first, last) over [0, tasks) on LibTorch's pool. Inference mode is
// per thread, so each pool thread takes it again (the encoder writes into
// inference tensors in place).
template <typename Fn>
void forTasks(std::int64_t tasks, const Fn& fn) {
  at::parallel_for(0, tasks, 1, [&](std::int64_t first, std::int64_t last) {
    c10::InferenceMode inference;
    fn(first, last);
  });
}

// fn(begin, end) over slices of [0, rows), the slices spread over the pool.
template <typename Fn>
void forRowSlices(std::int64_t rows, const Fn& fn) {
  forTasks((rows + kRowSlice - 1) / kRowSlice, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i < last; ++i) fn(i * kRowSlice, std::min(rows, (i + 1) * kRowSlice));
  });
}

struct Attention {
  std::int64_t heads = 1;
  Linear query, key, value, out;
  void init(Module& module, const std::string& path, std::int64_t state, std::int64_t nHead) {
    heads = nHead;
    query.init(module, path + ".query", state, state);
    key.init(module, path + ".key", state, state, false);
    value.init(module, path + ".value", state, state);
    out.init(module, path + ".out", state, state);
  }
};

struct Block {
  Attention attn, crossAttn;
  LayerNorm attnLn, crossAttnLn, mlpLn;
  Linear mlp1, mlp2;
  bool cross = false;
  void init(Module& module, const std::string& path, std::int64_t state, std::int64_t nHead, bool withCross) {
    cross = withCross;
    attn.init(module, path + ".attn", state, nHead);
    attnLn.init(module, path + ".attn_ln", state, kLayerNormEps);
    if (cross) {
      crossAttn.init(module, path + ".cross_attn", state, nHead);
      crossAttnLn.init(module, path + ".cross_attn_ln", state, kLayerNormEps);
    }
    mlp1.init(module, path + ".mlp1", 4 * state, state);
    mlp2.init(module, path + ".mlp2", state, 4 * state);
    mlpLn.init(module, path + ".mlp_ln", state, kLayerNormEps);
  }
  at::Tensor mlp(const at::Tensor& x) const { return mlp2(at::gelu(mlp1(mlpLn(x)))); }

  // The encoder's weights laid out for row-slice products: query, key and
  // value as one [state, 3 x state] matrix (the key's missing bias a zero,
  // the attention's 1/sqrt(head size) folded into the query's columns), the
  // others transposed once. The loaded forms are released.
  at::Tensor qkvT, qkvBias, outT, mlp1T, mlp2T;
  void prepareEncoder() {
    const double scale = 1.0 / std::sqrt(static_cast<double>(attn.query.weight.size(0) / attn.heads));
    qkvT = at::cat({attn.query.weight * scale, attn.key.weight, attn.value.weight}, 0).t().contiguous();
    qkvBias = at::cat({attn.query.bias * scale, at::zeros_like(attn.query.bias), attn.value.bias});
    outT = attn.out.weight.t().contiguous();
    mlp1T = mlp1.weight.t().contiguous();
    mlp2T = mlp2.weight.t().contiguous();
    for (at::Tensor* t : {&attn.query.weight, &attn.query.bias, &attn.key.weight, &attn.value.weight,
                          &attn.value.bias, &attn.out.weight, &mlp1.weight, &mlp2.weight})
      *t = at::Tensor();
  }

  // The decoder's weights in the stored [out, in] layout, which a one-row
  // step reads as matrix-vector products (a one-row matrix product would
  // have BLAS copy, pack, every matrix each step): the self-attention's
  // query, key and value as one matrix, its 1/sqrt(head size) folded into the
  // query rows as the encoder's is, and the cross-attention's query scaled
  // the same way. The cross-attention's key and value stay for the encoder,
  // which projects each window once.
  at::Tensor selfQkv, selfQkvBias, crossQuery, crossQueryBias;
  void prepareDecoder() {
    const double scale = 1.0 / std::sqrt(static_cast<double>(attn.query.weight.size(0) / attn.heads));
    selfQkv = at::cat({attn.query.weight * scale, attn.key.weight, attn.value.weight}, 0).contiguous();
    selfQkvBias = at::cat({attn.query.bias * scale, at::zeros_like(attn.query.bias), attn.value.bias});
    crossQuery = (crossAttn.query.weight * scale).contiguous();
    crossQueryBias = crossAttn.query.bias * scale;
    for (at::Tensor* t : {&attn.query.weight, &attn.query.bias, &attn.key.weight, &attn.value.weight,
                          &attn.value.bias, &crossAttn.query.weight, &crossAttn.query.bias})
      *t = at::Tensor();
  }

  // One encoder block on x [positions, state], in place. Three passes over
  // the rows: norm and the query/key/value product; attention, one task per
  // head and slice of queries, whose scores ([slice, positions]) stay in the
  // thread's cache from product through softmax to weighted values; then the
  // output projection, MLP and both residual sums, all row by row.
  void encode(at::Tensor& x) const {
    const std::int64_t n = x.size(0), state = x.size(1), d = state / attn.heads;
    const at::Tensor qkv = at::empty({n, 3 * state}, at::kFloat);
    forRowSlices(n, [&](std::int64_t begin, std::int64_t end) {
      at::Tensor rows = qkv.narrow(0, begin, end - begin);
      at::addmm_out(rows, qkvBias, attnLn(x.narrow(0, begin, end - begin)), qkvT);
    });
    const at::Tensor heads = at::empty({n, state}, at::kFloat);
    const std::int64_t slices = (n + kAttentionRows - 1) / kAttentionRows;
    forTasks(attn.heads * slices, [&](std::int64_t first, std::int64_t last) {
      at::Tensor scores = at::empty({std::min(n, kAttentionRows), n}, at::kFloat);
      for (std::int64_t task = first; task < last; ++task) {
        const std::int64_t head = task / slices, begin = task % slices * kAttentionRows;
        const std::int64_t rows = std::min(n - begin, kAttentionRows);
        const at::Tensor q = qkv.narrow(0, begin, rows).narrow(1, head * d, d);
        const at::Tensor k = qkv.narrow(1, state + head * d, d), v = qkv.narrow(1, 2 * state + head * d, d);
        at::Tensor s = scores.narrow(0, 0, rows);
        at::mm_out(s, q, k.t());
        at::_softmax_out(s, s, 1, false);
        at::Tensor o = heads.narrow(0, begin, rows).narrow(1, head * d, d);
        at::mm_out(o, s, v);
      }
    });
    forRowSlices(n, [&](std::int64_t begin, std::int64_t end) {
      at::Tensor rows = x.narrow(0, begin, end - begin);
      rows.add_(attn.out.bias).addmm_(heads.narrow(0, begin, end - begin), outT);
      at::Tensor hidden = at::addmm(mlp1.bias, mlpLn(rows), mlp1T);
      at::gelu_(hidden);
      rows.add_(mlp2.bias).addmm_(hidden, mlp2T);
    });
  }
};

// Kernel 3, padding 1, time first: one matrix product of the frames' three
// neighbours (a strided view of the padded input) with the stored
// [out, kernel x in] weights, which LibTorch's CPU 1-D convolution is
// several times slower at.
struct Conv {
  at::Tensor stored, bias;  // stored [out, kernel, in]
  at::Tensor weight;        // [kernel x in, out]
  void init(Module& module, const std::string& path, std::int64_t out, std::int64_t in) {
    stored = at::zeros({out, 3, in});
    bias = at::zeros({out});
    module.registerParameter(path + ".weight", &stored);
    module.registerParameter(path + ".bias", &bias);
  }
  void prepare() { weight = stored.reshape({stored.size(0), -1}).t().contiguous(); }
  // gelu(conv(x)): x [T, in] -> [T_out, out], in row slices across the pool.
  at::Tensor geluOf(const at::Tensor& x, std::int64_t stride) const {
    const std::int64_t t = x.size(0), in = x.size(1);
    const at::Tensor padded = at::constant_pad_nd(x, {0, 0, 1, 1});
    const std::int64_t outLength = (t - 1) / stride + 1;
    const at::Tensor windows = padded.as_strided({outLength, 3 * in}, {stride * in, 1});
    at::Tensor y = at::empty({outLength, weight.size(1)}, at::kFloat);
    forRowSlices(outLength, [&](std::int64_t begin, std::int64_t end) {
      at::Tensor rows = y.narrow(0, begin, end - begin);
      at::addmm_out(rows, bias, windows.narrow(0, begin, end - begin), weight);
      at::gelu_(rows);
    });
    return y;
  }
};

at::Tensor floatTensor(std::span<const float> values, at::IntArrayRef shape) {
  at::Tensor tensor = at::empty(shape, at::kFloat);
  std::memcpy(tensor.data_ptr<float>(), values.data(), values.size() * sizeof(float));
  return tensor;
}

std::vector<float> floatsOf(const at::Tensor& tensor) {
  const at::Tensor flat = tensor.to(at::kFloat).contiguous();
  return {flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel()};
}

// The transformers library's names for the snapshot's modules, in the order
// they are applied.
constexpr std::pair<std::string_view, std::string_view> kTransformersNames[] = {
    {"model.encoder.embed_positions.weight", "encoder.positional_embedding"},
    {"model.decoder.embed_positions.weight", "decoder.positional_embedding"},
    {"model.decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
    {"model.encoder.layer_norm.", "encoder.ln_post."},
    {"model.decoder.layer_norm.", "decoder.ln."},
    {"model.encoder.layers.", "encoder.blocks."},
    {"model.decoder.layers.", "decoder.blocks."},
    {"model.encoder.", "encoder."},
    {".self_attn_layer_norm.", ".attn_ln."},
    {".encoder_attn_layer_norm.", ".cross_attn_ln."},
    {".final_layer_norm.", ".mlp_ln."},
    {".self_attn.", ".attn."},
    {".encoder_attn.", ".cross_attn."},
    {".q_proj.", ".query."},
    {".k_proj.", ".key."},
    {".v_proj.", ".value."},
    {".out_proj.", ".out."},
    {".fc1.", ".mlp1."},
    {".fc2.", ".mlp2."},
};

std::string snapshotName(std::string name) {
  for (const auto& [from, to] : kTransformersNames) {
    const std::size_t at = name.find(from);
    if (at != std::string::npos) name.replace(at, from.size(), to);
  }
  return name;
}

// Weights published in the transformers library's layout ("model.encoder.
// layers.0.self_attn.q_proj.weight", convolutions [out, in, kernel], the
// output projection tied to the token embedding) renamed and laid out as the
// snapshot's. A separate output projection must equal the embedding: the
// decoder has no other.
void fromTransformersLayout(array::Weights& weights) {
  auto& arrays = weights.impl().arrays;
  if (std::none_of(arrays.begin(), arrays.end(), [](const auto& e) { return e.first.starts_with("model."); })) return;
  if (const auto out = arrays.find("proj_out.weight"); out != arrays.end()) {
    const auto embedding = arrays.find("model.decoder.embed_tokens.weight");
    if (embedding == arrays.end() || !at::equal(out->second.tensor, embedding->second.tensor))
      throw array::ModuleUpdateError(array::ModuleUpdateError::Kind::extraKey, "proj_out.weight");
    arrays.erase(out);
  }
  std::map<std::string, array::Weights::Impl::Entry> renamed;
  for (auto& [name, entry] : arrays) {
    const bool conv = name.find("model.encoder.conv") == 0 && name.ends_with(".weight") && entry.tensor.dim() == 3;
    if (conv) entry.tensor = entry.tensor.permute({0, 2, 1});
    renamed.emplace(snapshotName(name), std::move(entry));
  }
  arrays = std::move(renamed);
}

void checkDimensions(const WhisperDimensions& d) {
  const std::int64_t all[] = {d.nMels,  d.nAudioCtx, d.nAudioState, d.nAudioHead, d.nAudioLayer,
                              d.nVocab, d.nTextCtx,  d.nTextState,  d.nTextHead,  d.nTextLayer};
  for (std::int64_t v : all)
    if (v < 1 || v > (std::int64_t{1} << 24)) throw std::invalid_argument("Whisper dimensions out of range");
  if (d.nAudioState % d.nAudioHead != 0 || d.nTextState % d.nTextHead != 0 || d.nAudioState % 2 != 0 ||
      d.nAudioState < 4 || d.nAudioState != d.nTextState)
    throw std::invalid_argument("Whisper dimensions do not make a model");
}

}  // namespace

// The matrix products run on OpenBLAS's own pthread pool, which at::set_num_threads
// leaves at one thread per core; left there, every product waits for (and then
// spins) threads of its own beside LibTorch's, which on a busy machine costs more
// than the product. Looked up at run time: another BLAS may stand behind LibTorch.
void setComputeThreads(int count) {
  count = std::max(count, 1);
  at::set_num_threads(count);
  using SetThreads = void (*)(int);
  if (const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(count);
}

float logSumExp(std::span<const float> x) {
  constexpr std::int64_t kTermsPerTask = 4'096;
  if (x.empty()) return -std::numeric_limits<float>::infinity();
  const float m = *std::max_element(x.begin(), x.end());
  if (!std::isfinite(m)) return m;
  // The caller's buffer: named inside the tasks, a thread-local would be the
  // pool thread's own.
  thread_local std::vector<double> buffer;
  buffer.resize(x.size());
  double* terms = buffer.data();
  const auto count = static_cast<std::int64_t>(x.size());
  forTasks((count + kTermsPerTask - 1) / kTermsPerTask, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first * kTermsPerTask; i < std::min(count, last * kTermsPerTask); ++i) {
      const float v = x[static_cast<std::size_t>(i)];
      terms[i] = std::isfinite(v) ? std::exp(static_cast<double>(v - m)) : 0.0;
    }
  });
  double sum = 0;
  for (double t : buffer) sum += t;
  return m + static_cast<float>(std::log(sum));
}

std::vector<float> sinusoids(std::int64_t length, std::int64_t channels, double maxTimescale) {
  // In double, rounded once: in float32 the arguments (up to 1500) lose the
  // digits their sines depend on.
  const std::int64_t half = channels / 2;
  const double increment = -std::log(maxTimescale) / static_cast<double>(half - 1);
  std::vector<float> table(static_cast<std::size_t>(length * channels));
  for (std::int64_t j = 0; j < half; ++j) {
    const double inv = std::exp(increment * static_cast<double>(j));
    for (std::int64_t p = 0; p < length; ++p) {
      const double t = static_cast<double>(p) * inv;
      table[static_cast<std::size_t>(p * channels + j)] = static_cast<float>(std::sin(t));
      table[static_cast<std::size_t>(p * channels + half + j)] = static_cast<float>(std::cos(t));
    }
  }
  return table;
}

struct AudioFeatures::Impl {
  at::Tensor x;  // [1, nAudioCtx, nAudioState]
  // Per decoder block, the cross-attention's keys and values of this window,
  // [heads, nAudioCtx, head size]: the same for every decoding of the window
  // (language detection and each temperature tried).
  std::vector<at::Tensor> crossKeys, crossValues;
};

struct WhisperModel::Impl {
  WhisperDimensions dims;
  Module module;
  Conv conv1, conv2;
  std::vector<Block> encoderBlocks, decoderBlocks;
  LayerNorm lnPost, ln;
  at::Tensor tokenEmbedding, positionalEmbedding, positional, causal;
  bool storedPositions = false;  // the checkpoint carries the encoder's table

  void build() {
    const WhisperDimensions& d = dims;
    conv1.init(module, "encoder.conv1", d.nAudioState, d.nMels);
    conv2.init(module, "encoder.conv2", d.nAudioState, d.nAudioState);
    encoderBlocks.resize(static_cast<std::size_t>(d.nAudioLayer));
    for (std::size_t i = 0; i < encoderBlocks.size(); ++i)
      encoderBlocks[i].init(module, "encoder.blocks." + std::to_string(i), d.nAudioState, d.nAudioHead, false);
    lnPost.init(module, "encoder.ln_post", d.nAudioState, kLayerNormEps);
    if (storedPositions) {
      positional = at::zeros({d.nAudioCtx, d.nAudioState});
      module.registerParameter("encoder.positional_embedding", &positional);
    }
    tokenEmbedding = at::zeros({d.nVocab, d.nTextState});
    positionalEmbedding = at::zeros({d.nTextCtx, d.nTextState});
    module.registerParameter("decoder.token_embedding.weight", &tokenEmbedding);
    module.registerParameter("decoder.positional_embedding", &positionalEmbedding);
    decoderBlocks.resize(static_cast<std::size_t>(d.nTextLayer));
    for (std::size_t i = 0; i < decoderBlocks.size(); ++i)
      decoderBlocks[i].init(module, "decoder.blocks." + std::to_string(i), d.nTextState, d.nTextHead, true);
    ln.init(module, "decoder.ln", d.nTextState, kLayerNormEps);
  }

  void prepare() {
    conv1.prepare();
    conv2.prepare();
    for (Block& b : encoderBlocks) b.prepareEncoder();
    for (Block& b : decoderBlocks) b.prepareDecoder();
    if (!storedPositions)
      positional = floatTensor(sinusoids(dims.nAudioCtx, dims.nAudioState, 10'000.0), {dims.nAudioCtx, dims.nAudioState});
    causal = at::full({dims.nTextCtx, dims.nTextCtx}, -1e9, at::kFloat).triu(1);
  }
};

std::shared_ptr<const WhisperModel> WhisperModel::load(const WhisperDimensions& dims, const std::filesystem::path& weightsFile) {
  checkDimensions(dims);
  auto impl = std::make_unique<Impl>();
  impl->dims = dims;
  array::Weights weights = array::loadArrayFile(weightsFile);
  weights.impl().arrays.erase("alignment_heads");
  c10::InferenceMode inference;
  fromTransformersLayout(weights);
  impl->storedPositions = weights.contains("encoder.positional_embedding");
  impl->build();
  array::loadModule(impl->module, std::move(weights), at::kFloat);
  impl->prepare();
  return std::shared_ptr<const WhisperModel>(new WhisperModel(std::move(impl)));
}

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperModel::~WhisperModel() = default;

const WhisperDimensions& WhisperModel::dims() const { return impl_->dims; }

AudioFeatures WhisperModel::encode(std::span<const float> mel) const {
  const WhisperDimensions& d = impl_->dims;
  if (static_cast<std::int64_t>(mel.size()) != 2 * d.nAudioCtx * d.nMels)
    throw std::invalid_argument("Whisper encoder input must be 2 x n_audio_ctx frames");
  c10::InferenceMode inference;
  OneBlasThread oneBlas;
  const Impl& m = *impl_;
  at::Tensor x = m.conv1.geluOf(floatTensor(mel, {2 * d.nAudioCtx, d.nMels}), 1);
  x = m.conv2.geluOf(x, 2);
  if (x.size(0) != d.nAudioCtx) throw std::invalid_argument("Whisper encoder produced the wrong number of positions");
  x.add_(m.positional);
  for (const Block& b : m.encoderBlocks) b.encode(x);
  auto impl = std::make_shared<AudioFeatures::Impl>();
  const at::Tensor audio = m.lnPost(x).contiguous();
  impl->x = audio.unsqueeze(0);
  const std::int64_t n = audio.size(0), state = audio.size(1);
  for (const Block& b : m.decoderBlocks) {
    const std::int64_t heads = b.crossAttn.heads, dh = state / heads;
    at::Tensor keys = at::empty({n, state}, at::kFloat), values = at::empty({n, state}, at::kFloat);
    forRowSlices(n, [&](std::int64_t begin, std::int64_t end) {
      const at::Tensor rows = audio.narrow(0, begin, end - begin);
      at::Tensor k = keys.narrow(0, begin, end - begin), v = values.narrow(0, begin, end - begin);
      at::mm_out(k, rows, b.crossAttn.key.weight.t());
      at::addmm_out(v, b.crossAttn.value.bias, rows, b.crossAttn.value.weight.t());
    });
    impl->crossKeys.push_back(keys.view({n, heads, dh}).transpose(0, 1).contiguous());
    impl->crossValues.push_back(values.view({n, heads, dh}).transpose(0, 1).contiguous());
  }
  return AudioFeatures(std::move(impl));
}

std::vector<float> WhisperModel::values(const AudioFeatures& features) const { return floatsOf(features.impl().x); }

namespace {

// Rows of a weight matrix per task of a one-row product. A step reads every
// weight once, faster than one core fetches it from memory, so the products
// are spread over the pool; in fixed slices, so a step's result does not
// depend on the thread count.
constexpr std::int64_t kWeightRows = 64;

// out = W x + b over the rows of W stored [out, in], in slices of `sliceRows`
// spread over the pool.
void spreadMv(at::Tensor& out, const at::Tensor& weight, const at::Tensor& x, const at::Tensor& bias,
              std::int64_t sliceRows) {
  const std::int64_t rows = weight.size(0);
  forTasks((rows + sliceRows - 1) / sliceRows, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t task = first; task < last; ++task) {
      const std::int64_t begin = task * sliceRows, count = std::min(rows - begin, sliceRows);
      at::Tensor slice = out.narrow(0, begin, count);
      if (bias.defined()) at::addmv_out(slice, bias.narrow(0, begin, count), weight.narrow(0, begin, count), x);
      else at::mv_out(slice, weight.narrow(0, begin, count), x);
    }
  });
}

// y = x W^T + b for x [rows, in] and W stored [out, in]: one row as a
// matrix-vector product over W as stored, several as a matrix product.
at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (x.size(0) != 1) return at::addmm(bias, x, weight.t());
  at::Tensor y = at::empty({1, weight.size(0)}, at::kFloat);
  at::Tensor row = y[0];
  spreadMv(row, weight, x[0], bias, kWeightRows);
  return y;
}

// Attention of q [rows, state] (already scaled) over keys and values
// [heads, positions, head size]; `mask` additive [rows, positions] or
// undefined. One row: each head's scores and weighted values as
// matrix-vector products, the heads spread over the pool when the keys are
// long (the cross-attention's whole window).
at::Tensor attend(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values, const at::Tensor& mask) {
  const std::int64_t rows = q.size(0), state = q.size(1), heads = keys.size(0), t = keys.size(1), d = keys.size(2);
  if (rows == 1) {
    at::Tensor out = at::empty({1, state}, at::kFloat);
    const auto head = [&](std::int64_t first, std::int64_t last) {
      at::Tensor scores = at::empty({t}, at::kFloat);
      for (std::int64_t h = first; h < last; ++h) {
        at::mv_out(scores, keys[h], q[0].narrow(0, h * d, d));
        at::_softmax_out(scores, scores, 0, false);
        at::Tensor o = out[0].narrow(0, h * d, d);
        at::mv_out(o, values[h].t(), scores);
      }
    };
    if (t >= 256) forTasks(heads, head);
    else head(0, heads);
    return out;
  }
  at::Tensor scores = at::bmm(q.view({rows, heads, d}).transpose(0, 1), keys.transpose(1, 2));
  if (mask.defined()) scores.add_(mask);
  return at::bmm(at::softmax(scores, -1), values).transpose(0, 1).reshape({rows, state});
}

// Rows of the token embedding per task of the logits product: fixed, so the
// logits do not depend on the thread count.
constexpr std::int64_t kLogitRows = 2'048;

}  // namespace

struct WhisperModel::Decoder::State {
  std::shared_ptr<const WhisperModel> model;
  AudioFeatures features;
  // Per block, the self-attention's keys and values [heads, nTextCtx, head
  // size], filled position by position.
  std::vector<at::Tensor> selfKeys, selfValues;
  std::int64_t positions = 0;
};

WhisperModel::Decoder::Decoder(std::shared_ptr<const WhisperModel> model, AudioFeatures features)
    : state_(new State{std::move(model), std::move(features), {}, {}, 0}) {
  c10::InferenceMode inference;
  const WhisperDimensions& d = state_->model->impl_->dims;
  for (const Block& b : state_->model->impl_->decoderBlocks) {
    const std::int64_t heads = b.attn.heads;
    state_->selfKeys.push_back(at::empty({heads, d.nTextCtx, d.nTextState / heads}, at::kFloat));
    state_->selfValues.push_back(at::empty({heads, d.nTextCtx, d.nTextState / heads}, at::kFloat));
  }
}
WhisperModel::Decoder::~Decoder() = default;
WhisperModel::Decoder::Decoder(Decoder&&) noexcept = default;

std::int64_t WhisperModel::Decoder::positions() const { return state_->positions; }

std::vector<std::vector<float>> WhisperModel::Decoder::step(std::span<const std::int32_t> tokens,
                                                            std::span<const std::int64_t> rows, LogitRange computed) {
  State& s = *state_;
  const Impl& m = *s.model->impl_;
  const WhisperDimensions& d = m.dims;
  const auto n = static_cast<std::int64_t>(tokens.size());
  if (n < 1 || s.positions + n > d.nTextCtx) throw std::invalid_argument("Whisper decoder input exceeds its context");
  for (std::int32_t t : tokens)
    if (t < 0 || t >= d.nVocab) throw std::invalid_argument("Whisper decoder token outside the vocabulary");
  for (std::int64_t r : rows)
    if (r < 0 || r >= n) throw std::invalid_argument("Whisper decoder row outside the input");
  if (computed.end < 0) computed.end = d.nVocab;
  if (computed.begin < 0 || computed.begin > computed.end || computed.end > d.nVocab)
    throw std::invalid_argument("Whisper decoder logits outside the vocabulary");

  c10::InferenceMode inference;
  OneBlasThread oneBlas;
  at::Tensor ids = at::empty({n}, at::kLong);
  for (std::int64_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(tokens[static_cast<std::size_t>(i)]);
  const std::int64_t offset = s.positions, seen = offset + n, state = d.nTextState;
  at::Tensor x = at::embedding(m.tokenEmbedding, ids) + m.positionalEmbedding.narrow(0, offset, n);
  // Causal over all cached and new positions: row i of the new tokens sees
  // keys 0 .. offset + i.
  const at::Tensor mask = n >= 2 ? m.causal.narrow(0, offset, n).narrow(1, 0, seen) : at::Tensor();
  const AudioFeatures::Impl& audio = s.features.impl();
  for (std::size_t i = 0; i < m.decoderBlocks.size(); ++i) {
    const Block& b = m.decoderBlocks[i];
    const std::int64_t heads = b.attn.heads;
    const at::Tensor qkv = linear(b.attnLn(x), b.selfQkv, b.selfQkvBias);
    const auto headsOf = [&](std::int64_t part) {
      return qkv.narrow(1, part * state, state).view({n, heads, state / heads}).transpose(0, 1);
    };
    s.selfKeys[i].narrow(1, offset, n).copy_(headsOf(1));
    s.selfValues[i].narrow(1, offset, n).copy_(headsOf(2));
    const at::Tensor self = attend(qkv.narrow(1, 0, state), s.selfKeys[i].narrow(1, 0, seen),
                                   s.selfValues[i].narrow(1, 0, seen), mask);
    x = x + linear(self, b.attn.out.weight, b.attn.out.bias);
    const at::Tensor q = linear(b.crossAttnLn(x), b.crossQuery, b.crossQueryBias);
    const at::Tensor cross = attend(q, audio.crossKeys[i], audio.crossValues[i], at::Tensor());
    x = x + linear(cross, b.crossAttn.out.weight, b.crossAttn.out.bias);
    at::Tensor hidden = linear(b.mlpLn(x), b.mlp1.weight, b.mlp1.bias);
    at::gelu_(hidden);
    x = x + linear(hidden, b.mlp2.weight, b.mlp2.bias);
  }
  s.positions += n;
  const at::Tensor last = m.ln(x);
  std::vector<std::vector<float>> out;
  out.reserve(rows.size());
  // A matrix-vector product over the embedding as stored (as a one-row
  // matrix product, BLAS would first copy the whole 51,865-row table every
  // step), in fixed slices of rows spread over the pool. A range computes
  // the slices that hold it, as the whole product would.
  const std::int64_t sliceBegin = computed.begin / kLogitRows * kLogitRows;
  const std::int64_t sliceEnd = std::min(d.nVocab, (computed.end + kLogitRows - 1) / kLogitRows * kLogitRows);
  for (std::int64_t r : rows) {
    std::vector<float>& logits =
        out.emplace_back(static_cast<std::size_t>(d.nVocab), -std::numeric_limits<float>::infinity());
    if (sliceEnd <= sliceBegin) continue;
    at::Tensor result = at::from_blob(logits.data() + sliceBegin, {sliceEnd - sliceBegin}, at::kFloat);
    spreadMv(result, m.tokenEmbedding.narrow(0, sliceBegin, sliceEnd - sliceBegin), last[r], at::Tensor(), kLogitRows);
    std::fill(logits.begin() + sliceBegin, logits.begin() + computed.begin, -std::numeric_limits<float>::infinity());
    std::fill(logits.begin() + computed.end, logits.begin() + sliceEnd, -std::numeric_limits<float>::infinity());
  }
  return out;
}

}  // namespace tolvane::whisper
