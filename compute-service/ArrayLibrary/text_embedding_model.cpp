/*
 * Turns texts into embedding vectors with a checkpoint loaded from a folder. Loading picks the
 * tokenizer by file type, then reads the padding token and the pooling strategy from the JSON
 * files beside the weights. Embedding tokenizes and truncates the inputs, splits them into runs,
 * pads each run into one rectangular batch for the encoder and pools the hidden states into one
 * vector per input. A mutex held for the whole call lets one embedding run at a time per model.
 */
#include "compute-service/ArrayLibrary/text_embedding_model.h"

#include <algorithm>
#include <cmath>

#include "app/Execution/embedding_contract.h"
#include "compute-service/ArrayLibrary/blas_configuration.h"
#include "compute-service/ArrayLibrary/model_json_file.h"
#include "compute-service/ArrayLibrary/text_encoder.h"
#include "compute-service/ArrayLibrary/wordpiece_tokenizer.h"
#include "compute-service/LanguageModel/pooling_and_rerank.h"
#include "engine/text/tokenizer.h"

namespace tolvane::array {
namespace {

// Added to the variance in the layer norm, so that a constant vector does not divide by zero.
constexpr double kPoolingNormEps = 1e-5;

// Accepts both forms of the entry: a plain string, or an object whose "content" holds the text.
// Any other form counts as absent.
std::optional<std::string> eosTokenText(const nlohmann::json& config) {
  const auto eos = config.find("eos_token");
  if (eos == config.end()) return std::nullopt;
  if (eos->is_string()) return eos->get<std::string>();
  if (eos->is_object() && eos->contains("content") && (*eos)["content"].is_string())
    return (*eos)["content"].get<std::string>();
  return std::nullopt;
}

// The first flag that is on wins, in the order cls, mean, max, last token. A missing file, or one
// with no flag set, means mean pooling.
PoolingStrategy strategyOf(const std::optional<nlohmann::json>& config) {
  if (!config || !config->is_object()) return PoolingStrategy::mean;
  // An absent key reads as false, but a key with a non-boolean value makes value() throw.
  const auto on = [&](const char* key) { return config->value(key, false) == true; };
  if (on("pooling_mode_cls_token")) return PoolingStrategy::cls;
  if (on("pooling_mode_mean_tokens")) return PoolingStrategy::mean;
  if (on("pooling_mode_max_tokens")) return PoolingStrategy::max;
  if (on("pooling_mode_lasttoken")) return PoolingStrategy::lastToken;
  return PoolingStrategy::mean;
}

// The model's pooling over one row's real tokens, then a layer norm without
// parameters and scaling to unit length.
std::vector<float> modelPooled(const TextEncoderOutput& out, std::int64_t row, std::int64_t realTokens,
                               PoolingStrategy strategy) {
  const std::int64_t h = out.hiddenSize;
  // The states lie flat as row, token, component. With length 8 and hidden size 4, row 2 starts at
  // 2 * 8 * 4 = 64.
  const float* base = out.hiddenStates.data() + row * out.length * h;
  std::vector<double> pooled(static_cast<std::size_t>(h), 0.0);
  switch (strategy) {
    case PoolingStrategy::cls:
      for (std::int64_t j = 0; j < h; ++j) pooled[j] = base[j];
      break;
    case PoolingStrategy::lastToken:
      // Needs realTokens of at least 1. The index comes from the real count because padding
      // follows the tokens on the right.
      for (std::int64_t j = 0; j < h; ++j) pooled[j] = base[(realTokens - 1) * h + j];
      break;
    case PoolingStrategy::max:
      for (std::int64_t j = 0; j < h; ++j) pooled[j] = base[j];
      for (std::int64_t t = 1; t < realTokens; ++t)
        for (std::int64_t j = 0; j < h; ++j) pooled[j] = std::max<double>(pooled[j], base[t * h + j]);
      break;
    case PoolingStrategy::mean:
      for (std::int64_t t = 0; t < realTokens; ++t)
        for (std::int64_t j = 0; j < h; ++j) pooled[j] += base[t * h + j];
      for (double& v : pooled) v /= static_cast<double>(std::max<std::int64_t>(realTokens, 1));
      break;
  }
  double mean = 0.0;
  for (double v : pooled) mean += v;
  mean /= static_cast<double>(h);
  double variance = 0.0;
  for (double v : pooled) variance += (v - mean) * (v - mean);
  variance /= static_cast<double>(h);
  // Pooled values 1 and 3 have mean 2 and variance 1, so they become about -1 and 1, and after
  // division by their length about -0.707 and 0.707.
  const double scale = 1.0 / std::sqrt(variance + kPoolingNormEps);
  double norm = 0.0;
  for (double& v : pooled) {
    v = (v - mean) * scale;
    norm += v * v;
  }
  // The floor turns an all-zero vector into zeros instead of NaN.
  norm = std::max(std::sqrt(norm), 1e-12);
  std::vector<float> vector(static_cast<std::size_t>(h));
  for (std::int64_t j = 0; j < h; ++j) vector[j] = static_cast<float>(pooled[j] / norm);
  return vector;
}

}  // namespace

// Returns whether it cut anything. With a limit of 4, the tokens 1 2 3 4 5 6 become 1 2 3 6.
bool truncateEmbeddingTokens(std::vector<std::int32_t>& tokens) {
  if (tokens.size() <= kEmbeddingMaxTokens) return false;
  const std::int32_t last = tokens.back();
  tokens.resize(kEmbeddingMaxTokens - 1);
  tokens.push_back(last);  // keeps the closing special token
  return true;
}

std::shared_ptr<TextEmbeddingModel> TextEmbeddingModel::load(const std::filesystem::path& folder) {
  std::shared_ptr<TextEmbeddingModel> model(new TextEmbeddingModel());
  model->encoder_ = TextEncoder::load(folder);
  const std::filesystem::path tokenizerFile = folder / "tokenizer.json";
  std::function<std::int32_t(const std::string&)> tokenToID;
  if (WordPieceTokenizer::isWordPieceFile(tokenizerFile)) {
    auto tokenizer = std::make_shared<const WordPieceTokenizer>(WordPieceTokenizer::load(tokenizerFile));
    // The lambda shares ownership of the tokenizer, which therefore outlives this function.
    model->encode_ = [tokenizer](std::string_view text) { return tokenizer->encode(text, true); };
    tokenToID = [tokenizer](const std::string& token) { return tokenizer->tokenToID(token); };
  } else {
    auto tokenizer = std::make_shared<const nerrin::Tokenizer>(nerrin::Tokenizer::load(tokenizerFile.string()));
    model->encode_ = [tokenizer](std::string_view text) {
      const std::vector<int> ids = tokenizer->encode(text, true);
      return std::vector<std::int32_t>(ids.begin(), ids.end());
    };
    tokenToID = [tokenizer](const std::string& token) { return tokenizer->token_to_id(token); };
  }
  if (const auto config = readModelJsonFile(folder / "tokenizer_config.json")) {
    if (const auto text = eosTokenText(*config)) {
      const std::int32_t id = tokenToID(*text);
      // A negative id stands for an unknown token and leaves eos_ unset.
      if (id >= 0) model->eos_ = id;
    }
  }
  model->strategy_ = strategyOf(readModelJsonFile(folder / "1_Pooling" / "config.json"));
  return model;
}

TextEmbeddingModel::~TextEmbeddingModel() = default;

EmbeddingOutcome TextEmbeddingModel::embed(const std::vector<std::string>& inputs, EmbeddingPooling pooling) {
  std::lock_guard exclusive(exclusive_);
  useAvailableCores();
  EmbeddingOutcome outcome;
  std::vector<std::vector<std::int32_t>> tokens;
  std::vector<std::int64_t> counts;
  tokens.reserve(inputs.size());
  for (const std::string& input : inputs) {
    std::vector<std::int32_t> row = encode_(input);
    // Truncation precedes counting, so tokenCount covers only the tokens that are really encoded,
    // special tokens included.
    if (truncateEmbeddingTokens(row)) ++outcome.truncatedInputs;
    outcome.tokenCount += static_cast<std::int64_t>(row.size());
    counts.push_back(static_cast<std::int64_t>(row.size()));
    tokens.push_back(std::move(row));
  }
  // The padding id fills cells whose attention mask stays 0; without an end token it is 0.
  const std::int32_t pad = eos_.value_or(0);

  // Each run is a half-open range of input indices. Vectors are appended run by run, so their
  // order follows the order of the runs.
  for (const IndexRange& run : XPCMLXEmbedRequest::forwardPasses(counts)) {
    const std::vector<std::int64_t> runCounts(counts.begin() + run.begin, counts.begin() + run.end);
    XPCMLXEmbedRequest::validateTokenCounts(runCounts);
    const std::int64_t longest = *std::max_element(runCounts.begin(), runCounts.end());
    TextEncoderInput input;
    input.rows = static_cast<std::int64_t>(runCounts.size());
    // Pads to the longest row of this run only, but never below the fixed minimum.
    input.length = std::max(kEmbeddingShortestPadding, longest);
    const auto cells = static_cast<std::size_t>(input.rows * input.length);
    input.tokenIDs.assign(cells, pad);
    input.tokenTypeIDs.assign(cells, 0);
    input.attentionMask.assign(cells, 0);
    // The same mask as attentionMask, in the float form that the mean pooling takes.
    std::vector<float> mask(cells, 0.0f);
    for (std::int64_t r = 0; r < input.rows; ++r) {
      const std::vector<std::int32_t>& row = tokens[run.begin + r];
      for (std::size_t t = 0; t < row.size(); ++t) {
        const std::size_t cell = r * input.length + t;
        input.tokenIDs[cell] = row[t];
        input.attentionMask[cell] = 1;
        mask[cell] = 1.0f;
      }
    }
    const TextEncoderOutput out = encoder_->forward(input);
    outcome.passes.push_back({input.rows, input.length});
    if (pooling == EmbeddingPooling::meanNormalized) {
      const std::vector<float> pooled = lm::meanNormalized(out.hiddenStates, mask, input.rows, input.length, out.hiddenSize);
      for (std::int64_t r = 0; r < input.rows; ++r)
        outcome.vectors.emplace_back(pooled.begin() + r * out.hiddenSize, pooled.begin() + (r + 1) * out.hiddenSize);
    } else {
      // Passes the row's real token count, so padding stays out of the pooling.
      for (std::int64_t r = 0; r < input.rows; ++r)
        outcome.vectors.push_back(modelPooled(out, r, runCounts[r], strategy_));
    }
  }
  return outcome;
}

}  // namespace tolvane::array
