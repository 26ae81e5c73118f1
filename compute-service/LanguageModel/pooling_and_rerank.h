// Numeric routines that turn model outputs into results: mean pooling of an
// embedding model's hidden states into unit vectors, and reranking a list of
// documents by the probability that a reranker answers "yes".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compute-service/LanguageModel/runtime.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::lm {

// hidden: [B, L, H] row-major; mask: [B, L], 1 for a real token, 0 for
// padding. Returns [B, H]: the masked mean of each sequence scaled to unit
// length (an all-padding sequence gives the zero vector).
std::vector<float> meanNormalized(std::span<const float> hidden, std::span<const float> mask, std::size_t batch,
                                  std::size_t length, std::size_t hiddenSize);

class RerankScoringError : public DomainError {
 public:
  enum class Kind { unsupportedModel, missingAnswerTokens, malformedOutput };
  static constexpr const auto& kDomain = error_domain::kRerankScoring;
  explicit RerankScoringError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct RerankOutcome {
  std::vector<double> scores;
  std::int64_t tokenCount = 0;
  std::int64_t truncatedDocuments = 0;
};

inline constexpr std::size_t kRerankPromptTokens = 1024;

// What scoring needs of a reranker: its architecture, its tokenizer, and the
// no/yes logits after the last token of a prompt (one forward pass, no cache).
struct RerankModel {
  std::string architecture;
  std::function<std::vector<TokenID>(std::string_view)> encode;  // without special tokens
  std::function<std::optional<TokenID>(std::string_view)> tokenID;
  // For prompts of one forward pass: per prompt the logits of {no, yes}.
  std::function<std::vector<float>(const std::vector<std::vector<TokenID>>&, TokenID no, TokenID yes)> answerLogits;
};

// Throws RerankScoringError, or the rerank contract's queryTooLong and
// invalidInputs.
RerankOutcome scoreRerank(const RerankModel& model, const std::string& instruction, const std::string& query,
                          const std::vector<std::string>& documents);

// The probability of "yes" from the two answer logits; throws malformedOutput
// when it is not finite.
double yesProbability(float yes, float no);

}  // namespace tolvane::lm
