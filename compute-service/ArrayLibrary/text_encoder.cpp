// The encoder's forward pass in ATen operations (float32 on the CPU). The rows
// of a batch run in groups of similar lengths spread over LibTorch's threads.
// Attention is computed in chunks of rows so that the score matrices of one
// group stay within a fixed budget whatever the batch shape.
#include "compute-service/ArrayLibrary/text_encoder.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/array/array_module.h"
#include "platform/array/one_blas_thread.h"

namespace tolvane::array {
namespace {

// Attention scores held at once: rows x heads x length x length floats.
constexpr std::int64_t kScoreBudget = std::int64_t{4} << 20;
// Tokens of one group of rows run together on one thread.
constexpr std::int64_t kGroupTokensFewest = 128;
constexpr std::int64_t kGroupTokensMost = 2048;
// Rows of a dense layer's slice, at the least.
constexpr std::int64_t kDenseSliceRows = 32;

struct RowGroup {
  std::int64_t first = 0;   // into the rows sorted by length
  std::int64_t count = 0;
  std::int64_t length = 0;  // the group's longest row
};

// A dense layer whose rows spread over LibTorch's threads when called
// outside a parallel region (a group alone); inside one it runs on the
// calling thread. Called with one BLAS thread only (OneBlasThread).
at::Tensor dense(const Linear& layer, const at::Tensor& x) {
  const std::int64_t rows = x.numel() / x.size(-1);
  const std::int64_t slices = std::min<std::int64_t>(at::get_num_threads(), rows / kDenseSliceRows);
  if (slices < 2 || at::in_parallel_region() || !layer.bias.defined()) return layer(x);
  const at::Tensor flat = x.reshape({rows, x.size(-1)});
  std::vector<std::int64_t> shape = x.sizes().vec();
  shape.back() = layer.weight.size(0);
  at::Tensor out = at::empty({rows, layer.weight.size(0)}, x.options());
  const std::int64_t per = (rows + slices - 1) / slices;
  at::parallel_for(0, slices, 1, [&](std::int64_t first, std::int64_t last) {
    c10::InferenceMode inference;
    for (std::int64_t i = first; i < last; ++i) {
      const std::int64_t begin = i * per, n = std::min(rows, begin + per) - begin;
      if (n <= 0) continue;
      at::Tensor slice = out.narrow(0, begin, n);
      at::addmm_out(slice, layer.bias, flat.narrow(0, begin, n), layer.weight.t());
    }
  });
  return out.view(shape);
}

struct Block {
  Linear query, key, value, attentionOut, intermediate, output;
  LayerNorm attentionNorm, outputNorm;
};

}  // namespace

struct TextEncoder::Impl {
  TextEncoderConfig config;
  at::Tensor wordEmbeddings, positionEmbeddings, typeEmbeddings;
  LayerNorm embeddingNorm;
  std::vector<Block> blocks;
  bool pooler = false;
  Linear poolerDense;
  Module module;

  void build() {
    const TextEncoderConfig& c = config;
    wordEmbeddings = at::zeros({c.vocabSize, c.hiddenSize});
    positionEmbeddings = at::zeros({c.maxPositions, c.hiddenSize});
    typeEmbeddings = at::zeros({c.typeVocabSize, c.hiddenSize});
    module.registerParameter("embeddings.word_embeddings.weight", &wordEmbeddings);
    module.registerParameter("embeddings.position_embeddings.weight", &positionEmbeddings);
    module.registerParameter("embeddings.token_type_embeddings.weight", &typeEmbeddings);
    embeddingNorm.init(module, "embeddings.LayerNorm", c.hiddenSize, c.layerNormEps);
    blocks.resize(static_cast<std::size_t>(c.layers));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::string p = "encoder.layer." + std::to_string(i) + ".";
      Block& b = blocks[i];
      b.query.init(module, p + "attention.self.query", c.hiddenSize, c.hiddenSize);
      b.key.init(module, p + "attention.self.key", c.hiddenSize, c.hiddenSize);
      b.value.init(module, p + "attention.self.value", c.hiddenSize, c.hiddenSize);
      b.attentionOut.init(module, p + "attention.output.dense", c.hiddenSize, c.hiddenSize);
      b.attentionNorm.init(module, p + "attention.output.LayerNorm", c.hiddenSize, c.layerNormEps);
      b.intermediate.init(module, p + "intermediate.dense", c.intermediateSize, c.hiddenSize);
      b.output.init(module, p + "output.dense", c.hiddenSize, c.intermediateSize);
      b.outputNorm.init(module, p + "output.LayerNorm", c.hiddenSize, c.layerNormEps);
    }
    if (pooler) poolerDense.init(module, "pooler.dense", c.hiddenSize, c.hiddenSize);
  }

  // [rows, length, hidden] after the last block.
  at::Tensor encode(const at::Tensor& ids, const at::Tensor& types, const at::Tensor& mask) const {
    const std::int64_t rows = ids.size(0), length = ids.size(1);
    // Padding keys get the lowest float, so they weigh nothing after softmax.
    const at::Tensor maskBias = ((1.0 - mask) * std::numeric_limits<float>::lowest()).view({rows, 1, 1, length});
    at::Tensor x = at::embedding(wordEmbeddings, ids) + positionEmbeddings.narrow(0, 0, length).unsqueeze(0) +
                   at::embedding(typeEmbeddings, types);
    x = embeddingNorm(x);
    for (const Block& b : blocks) {
      x = b.attentionNorm(attention(b, x, maskBias) + x);
      const at::Tensor inner = at::gelu(dense(b.intermediate, x));
      x = b.outputNorm(dense(b.output, inner) + x);
    }
    return x;
  }

  at::Tensor attention(const Block& b, const at::Tensor& x, const at::Tensor& maskBias) const {
    const std::int64_t rows = x.size(0), length = x.size(1), heads = config.heads;
    const std::int64_t headSize = config.hiddenSize / heads;
    const auto split = [&](const at::Tensor& t) { return t.view({rows, length, heads, headSize}).transpose(1, 2); };
    const at::Tensor q = split(dense(b.query, x)) * (1.0 / std::sqrt(static_cast<double>(headSize)));
    const at::Tensor k = split(dense(b.key, x));
    const at::Tensor v = split(dense(b.value, x));
    if (at::get_num_threads() > 1 && !at::in_parallel_region()) {
      // A group alone: its rows' heads spread over LibTorch's threads.
      at::Tensor context = at::empty({rows, heads, length, headSize}, x.options());
      at::parallel_for(0, rows * heads, 1, [&](std::int64_t first, std::int64_t last) {
        c10::InferenceMode inference;
        for (std::int64_t i = first; i < last; ++i) {
          const std::int64_t r = i / heads, h = i % heads;
          const at::Tensor scores = at::mm(q[r][h], k[r][h].t()) + maskBias[r][0];
          at::Tensor out = context[r][h];
          at::mm_out(out, at::softmax(scores, -1), v[r][h]);
        }
      });
      return dense(b.attentionOut, context.transpose(1, 2).reshape({rows, length, config.hiddenSize}));
    }
    const std::int64_t chunk = std::max<std::int64_t>(1, kScoreBudget / (heads * length * length));
    std::vector<at::Tensor> parts;
    for (std::int64_t start = 0; start < rows; start += chunk) {
      const std::int64_t n = std::min(chunk, rows - start);
      const at::Tensor scores =
          at::matmul(q.narrow(0, start, n), k.narrow(0, start, n).transpose(-1, -2)) + maskBias.narrow(0, start, n);
      parts.push_back(at::matmul(at::softmax(scores, -1), v.narrow(0, start, n)));
    }
    const at::Tensor context = at::cat(parts, 0).transpose(1, 2).reshape({rows, length, config.hiddenSize});
    return dense(b.attentionOut, context);
  }
};

std::shared_ptr<TextEncoder> TextEncoder::load(const std::filesystem::path& folder) {
  auto impl = std::make_unique<Impl>();
  impl->config = TextEncoderConfig::read(folder);
  Weights weights = loadArrays(folder);
  impl->pooler = weights.contains("pooler.dense.weight");
  // Older checkpoints store the position index buffer; it is 0..n-1 by
  // definition and no parameter.
  weights.impl().arrays.erase("embeddings.position_ids");
  impl->build();
  loadModule(impl->module, std::move(weights), at::kFloat);
  return std::shared_ptr<TextEncoder>(new TextEncoder(std::move(impl)));
}

TextEncoder::TextEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextEncoder::~TextEncoder() = default;

const TextEncoderConfig& TextEncoder::config() const { return impl_->config; }
bool TextEncoder::hasPooler() const { return impl_->pooler; }

TextEncoderOutput TextEncoder::forward(const TextEncoderInput& input) const {
  const TextEncoderConfig& c = impl_->config;
  const std::int64_t rows = input.rows, length = input.length;
  const auto cells = static_cast<std::size_t>(rows * length);
  if (rows < 1 || length < 1 || input.tokenIDs.size() != cells || input.tokenTypeIDs.size() != cells ||
      input.attentionMask.size() != cells)
    throw TextEncoderError("text encoder input sizes do not agree");
  if (length > c.maxPositions) throw TextEncoderError("text encoder input longer than its positions");
  for (std::size_t i = 0; i < cells; ++i) {
    if (input.tokenIDs[i] < 0 || input.tokenIDs[i] >= c.vocabSize || input.tokenTypeIDs[i] < 0 ||
        input.tokenTypeIDs[i] >= c.typeVocabSize)
      throw TextEncoderError("text encoder input id out of range");
  }

  // Each row runs up to its last real token only, so no row pays for the
  // batch's longest; rows of similar lengths go together, longest first.
  std::vector<std::int64_t> used(static_cast<std::size_t>(rows), 1);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t t = 0; t < length; ++t)
      if (input.attentionMask[r * length + t] != 0) used[r] = t + 1;
  std::vector<std::int64_t> order(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return used[a] > used[b]; });
  const std::int64_t threads = at::get_num_threads();
  std::int64_t usedTokens = 0;
  for (std::int64_t u : used) usedTokens += u;
  // Several groups per thread, so the threads finish together; each large
  // enough for the matrix products to run near their full rate.
  const std::int64_t groupTokens =
      std::clamp<std::int64_t>(usedTokens / (3 * threads), kGroupTokensFewest, kGroupTokensMost);
  std::vector<RowGroup> groups;
  for (std::int64_t i = 0; i < rows;) {
    RowGroup g{i, 1, used[order[i]]};
    while (i + g.count < rows && (g.count + 1) * g.length <= groupTokens) ++g.count;
    i += g.count;
    groups.push_back(g);
  }

  TextEncoderOutput out;
  out.rows = rows;
  out.length = length;
  out.hiddenSize = c.hiddenSize;
  out.hiddenStates.assign(cells * static_cast<std::size_t>(c.hiddenSize), 0.0f);
  if (impl_->pooler) out.pooled.assign(static_cast<std::size_t>(rows * c.hiddenSize), 0.0f);
  const auto runGroup = [&](const RowGroup& g) {
    c10::InferenceMode inference;
    const std::int64_t n = g.count, len = g.length;
    at::Tensor ids = at::empty({n, len}, at::kLong), types = at::empty({n, len}, at::kLong);
    at::Tensor mask = at::empty({n, len}, at::kFloat);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t r = order[g.first + i];
      for (std::int64_t t = 0; t < len; ++t) {
        ids.data_ptr<std::int64_t>()[i * len + t] = input.tokenIDs[r * length + t];
        types.data_ptr<std::int64_t>()[i * len + t] = input.tokenTypeIDs[r * length + t];
        mask.data_ptr<float>()[i * len + t] = input.attentionMask[r * length + t] != 0 ? 1.0f : 0.0f;
      }
    }
    const at::Tensor x = impl_->encode(ids, types, mask).contiguous();
    const float* states = x.data_ptr<float>();
    for (std::int64_t i = 0; i < n; ++i)
      std::memcpy(out.hiddenStates.data() + order[g.first + i] * length * c.hiddenSize,
                  states + i * len * c.hiddenSize, static_cast<std::size_t>(len * c.hiddenSize) * sizeof(float));
    if (impl_->pooler) {
      const at::Tensor pooled = at::tanh(impl_->poolerDense(x.select(1, 0))).contiguous();
      for (std::int64_t i = 0; i < n; ++i)
        std::memcpy(out.pooled.data() + order[g.first + i] * c.hiddenSize, pooled.data_ptr<float>() + i * c.hiddenSize,
                    static_cast<std::size_t>(c.hiddenSize) * sizeof(float));
    }
  };
  // Every matrix product runs on one BLAS thread: beside LibTorch's pool,
  // OpenBLAS's own spins after each product while LibTorch's threads wait
  // for cores (a single text on two cores took three times as long).
  OneBlasThread oneBlas;
  if (groups.size() == 1) {
    runGroup(groups.front());
    return out;
  }
  // The groups spread over LibTorch's threads, taken in turn as threads come
  // free; every operation inside a group runs on its own thread.
  std::atomic<std::size_t> next{0};
  at::parallel_for(0, threads, 1, [&](std::int64_t, std::int64_t) {
    for (std::size_t i = next++; i < groups.size(); i = next++) runGroup(groups[i]);
  });
  return out;
}

}  // namespace tolvane::array
