// A BERT-style text encoder on the array library: token, position and
// token-type embeddings, post-norm transformer blocks with exact GELU, and an
// optional pooler. Reads a model folder's config.json and safetensors files
// in the usual hub names ("embeddings.word_embeddings.weight",
// "encoder.layer.N.attention.self.query.weight", ...). Free of LibTorch types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::array {

struct TextEncoderConfig {
  std::int64_t vocabSize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t layers = 0;
  std::int64_t heads = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t maxPositions = 0;
  std::int64_t typeVocabSize = 2;
  double layerNormEps = 1e-12;

  // Reads config.json (at most 1 MiB); throws TextEncoderError on a missing,
  // malformed or out-of-range value, or an activation other than GELU.
  static TextEncoderConfig read(const std::filesystem::path& folder);
};

// A text encoder's configuration or input it cannot use.
class TextEncoderError : public DomainError {
 public:
  explicit TextEncoderError(const std::string& description)
      : DomainError(error_domain::kTextEncoder, 0, description) {}
};

// [rows, length] inputs, row-major.
struct TextEncoderInput {
  std::int64_t rows = 0;
  std::int64_t length = 0;
  std::vector<std::int32_t> tokenIDs;
  std::vector<std::int32_t> tokenTypeIDs;
  std::vector<std::int32_t> attentionMask;  // 1 real token, 0 padding
};

struct TextEncoderOutput {
  std::int64_t rows = 0;
  std::int64_t length = 0;
  std::int64_t hiddenSize = 0;
  // [rows, length, hidden] after the last block; zero after a row's last real
  // token (padding there is never computed).
  std::vector<float> hiddenStates;
  std::vector<float> pooled;        // [rows, hidden]; empty without a pooler
};

class TextEncoder {
 public:
  // Loads config and weights (float32 compute). Weight problems throw the
  // array library's LoadError / ModuleUpdateError.
  static std::shared_ptr<TextEncoder> load(const std::filesystem::path& folder);
  ~TextEncoder();

  const TextEncoderConfig& config() const;
  bool hasPooler() const;
  // Throws TextEncoderError for inconsistent sizes or ids out of range.
  TextEncoderOutput forward(const TextEncoderInput& input) const;

 private:
  struct Impl;
  explicit TextEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::array
