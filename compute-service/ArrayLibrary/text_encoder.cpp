// The encoder's forward pass in ATen operations (float32 on the CPU). Attention
// is computed in chunks of rows so that the score matrices of one pass stay
// within a fixed budget whatever the batch shape.
#include "compute-service/ArrayLibrary/text_encoder.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/array/array_module.h"

namespace tolvane::array {
namespace {

// Attention scores held at once: rows x heads x length x length floats.
constexpr std::int64_t kScoreBudget = std::int64_t{4} << 20;

struct Block {
  Linear query, key, value, attentionOut, intermediate, output;
  LayerNorm attentionNorm, outputNorm;
};

std::vector<float> floatsFrom(const at::Tensor& tensor) {
  const at::Tensor flat = tensor.to(at::kFloat).contiguous();
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

at::Tensor int32Tensor(const std::vector<std::int32_t>& values, std::int64_t rows, std::int64_t length) {
  at::Tensor tensor = at::empty({rows, length}, at::kInt);
  std::memcpy(tensor.data_ptr<std::int32_t>(), values.data(), values.size() * sizeof(std::int32_t));
  return tensor;
}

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

  at::Tensor attention(const Block& b, const at::Tensor& x, const at::Tensor& maskBias) const {
    const std::int64_t rows = x.size(0), length = x.size(1), heads = config.heads;
    const std::int64_t headSize = config.hiddenSize / heads;
    const auto split = [&](const at::Tensor& t) { return t.view({rows, length, heads, headSize}).transpose(1, 2); };
    const at::Tensor q = split(b.query(x)) * (1.0 / std::sqrt(static_cast<double>(headSize)));
    const at::Tensor k = split(b.key(x));
    const at::Tensor v = split(b.value(x));
    const std::int64_t chunk = std::max<std::int64_t>(1, kScoreBudget / (heads * length * length));
    std::vector<at::Tensor> parts;
    for (std::int64_t start = 0; start < rows; start += chunk) {
      const std::int64_t n = std::min(chunk, rows - start);
      const at::Tensor scores =
          at::matmul(q.narrow(0, start, n), k.narrow(0, start, n).transpose(-1, -2)) + maskBias.narrow(0, start, n);
      parts.push_back(at::matmul(at::softmax(scores, -1), v.narrow(0, start, n)));
    }
    const at::Tensor context = at::cat(parts, 0).transpose(1, 2).reshape({rows, length, config.hiddenSize});
    return b.attentionOut(context);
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

  c10::InferenceMode inference;
  const at::Tensor ids = int32Tensor(input.tokenIDs, rows, length).to(at::kLong);
  const at::Tensor types = int32Tensor(input.tokenTypeIDs, rows, length).to(at::kLong);
  const at::Tensor mask = int32Tensor(input.attentionMask, rows, length).to(at::kFloat);
  // Padding keys get the lowest float, so they weigh nothing after softmax.
  const at::Tensor maskBias = ((1.0 - mask) * std::numeric_limits<float>::lowest()).view({rows, 1, 1, length});

  at::Tensor x = at::embedding(impl_->wordEmbeddings, ids) +
                 impl_->positionEmbeddings.narrow(0, 0, length).unsqueeze(0) + at::embedding(impl_->typeEmbeddings, types);
  x = impl_->embeddingNorm(x);
  for (const Block& b : impl_->blocks) {
    x = b.attentionNorm(impl_->attention(b, x, maskBias) + x);
    const at::Tensor inner = at::gelu(b.intermediate(x));
    x = b.outputNorm(b.output(inner) + x);
  }

  TextEncoderOutput out;
  out.rows = rows;
  out.length = length;
  out.hiddenSize = c.hiddenSize;
  out.hiddenStates = floatsFrom(x);
  if (impl_->pooler) out.pooled = floatsFrom(at::tanh(impl_->poolerDense(x.select(1, 0))));
  return out;
}

}  // namespace tolvane::array
