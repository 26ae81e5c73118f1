// A loaded text-embedding model: the encoder, its tokenizer and its pooling.
// Embedding tokenizes, truncates, runs padded passes within a token budget
// and pools one vector per text. Free of LibTorch types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::array {

class TextEncoder;

enum class EmbeddingPooling {
  meanNormalized,  // the worker's own masked mean, scaled to unit length
  modelPooling,    // the model's pooling, a parameter-free layer norm, then unit length
};

// How the model's own pooling reduces the tokens (1_Pooling/config.json;
// mean when the folder has none).
enum class PoolingStrategy { mean, cls, max, lastToken };

struct EmbeddingPass {
  std::int64_t rows = 0;
  std::int64_t paddedLength = 0;
  friend bool operator==(const EmbeddingPass&, const EmbeddingPass&) = default;
};

struct EmbeddingOutcome {
  std::vector<std::vector<float>> vectors;  // one per input, in input order
  std::int64_t tokenCount = 0;              // after truncation
  std::int64_t truncatedInputs = 0;
  std::vector<EmbeddingPass> passes;        // the forward passes, in order
};

inline constexpr std::size_t kEmbeddingMaxTokens = 256;
inline constexpr std::int64_t kEmbeddingShortestPadding = 16;

// An input of 257 or more tokens keeps its first 255 and its last token.
// Returns whether it was truncated.
bool truncateEmbeddingTokens(std::vector<std::int32_t>& tokens);

class TextEmbeddingModel {
 public:
  // config.json, safetensors weights, tokenizer.json (WordPiece, or the
  // engine's byte-pair tokenizers), and the optional
  // tokenizer_config.json (end-of-sequence token) and 1_Pooling/config.json.
  static std::shared_ptr<TextEmbeddingModel> load(const std::filesystem::path& folder);
  ~TextEmbeddingModel();

  // Runs under the model's own lock: one embedding at a time per model.
  // Throws the embedding contract's invalidInputs for a run that breaks the
  // token limits.
  EmbeddingOutcome embed(const std::vector<std::string>& inputs, EmbeddingPooling pooling);

  std::optional<std::int32_t> endOfSequenceID() const { return eos_; }
  PoolingStrategy poolingStrategy() const { return strategy_; }

 private:
  TextEmbeddingModel() = default;
  std::shared_ptr<TextEncoder> encoder_;
  std::function<std::vector<std::int32_t>(std::string_view)> encode_;  // special tokens added
  std::optional<std::int32_t> eos_;
  PoolingStrategy strategy_ = PoolingStrategy::mean;
  std::mutex exclusive_;
};

}  // namespace tolvane::array
