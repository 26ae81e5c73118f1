/*
 * Pools hidden states into unit vectors and scores documents with a reranking model. For
 * reranking, the model is checked first, then a prompt is built for every document within a fixed
 * token budget, and the prompts run in grouped forward passes. Each pair of answer logits becomes
 * one probability, appended in pass order, so scores match documents by position.
 */
#include "compute-service/LanguageModel/pooling_and_rerank.h"

#include <algorithm>
#include <cmath>

#include "app/Execution/rerank_contract.h"

namespace tolvane::lm {
namespace {

const char* scoringMessage(RerankScoringError::Kind kind) {
  switch (kind) {
    case RerankScoringError::Kind::unsupportedModel:
      return "rerank model is not a Qwen3 causal LM";
    case RerankScoringError::Kind::missingAnswerTokens:
      return "rerank tokenizer lacks the yes/no answer tokens";
    case RerankScoringError::Kind::malformedOutput:
      break;
  }
  return "rerank forward pass produced a malformed score";
}

const std::string kPrefix =
    "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the Instruct "
    "provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n";
// The think block is already closed and empty, so the logits after the last token are those for
// the answer itself.
const std::string kSuffix = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";

}  // namespace

RerankScoringError::RerankScoringError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), scoringMessage(kind)), kind_(kind) {}

// hidden must hold batch * length * hiddenSize values and mask batch * length. For tokens (3, 0)
// and (1, 4), both real, the sum (4, 4) becomes the mean (2, 2), then about (0.707, 0.707).
std::vector<float> meanNormalized(std::span<const float> hidden, std::span<const float> mask, std::size_t batch,
                                  std::size_t length, std::size_t hiddenSize) {
  std::vector<float> out(batch * hiddenSize, 0.0f);
  for (std::size_t b = 0; b < batch; ++b) {
    float* row = out.data() + b * hiddenSize;
    float count = 0;
    for (std::size_t t = 0; t < length; ++t) {
      const float m = mask[b * length + t];
      count += m;
      // Skipping padding keeps even a NaN there out of the sum, since NaN times 0 is still NaN.
      if (m == 0) continue;
      const float* h = hidden.data() + (b * length + t) * hiddenSize;
      for (std::size_t k = 0; k < hiddenSize; ++k) row[k] += h[k] * m;
    }
    // An all-padding row divides by 1 here and by 1e-12 below, so it stays zero instead of
    // becoming NaN.
    count = std::max(count, 1.0f);
    float squares = 0;
    for (std::size_t k = 0; k < hiddenSize; ++k) {
      row[k] /= count;
      squares += row[k] * row[k];
    }
    const float norm = std::max(std::sqrt(squares), 1e-12f);
    for (std::size_t k = 0; k < hiddenSize; ++k) row[k] /= norm;
  }
  return out;
}

// A softmax over two values. Subtracting the larger logit makes the larger exponent 0, so exp
// cannot overflow: 1000 and 998 give 1 / (1 + e^-2), about 0.881.
double yesProbability(float yes, float no) {
  const double y = yes, n = no, m = std::max(y, n);
  const double score = std::exp(y - m) / (std::exp(y - m) + std::exp(n - m));
  if (!std::isfinite(score) || score > 1) throw RerankScoringError(RerankScoringError::Kind::malformedOutput);
  return score;
}

RerankOutcome scoreRerank(const RerankModel& model, const std::string& instruction, const std::string& query,
                          const std::vector<std::string>& documents) {
  if (model.architecture != "qwen3") throw RerankScoringError(RerankScoringError::Kind::unsupportedModel);
  const std::optional<TokenID> yes = model.tokenID("yes");
  const std::optional<TokenID> no = model.tokenID("no");
  if (!yes || !no) throw RerankScoringError(RerankScoringError::Kind::missingAnswerTokens);

  const std::vector<TokenID> prefix = model.encode(kPrefix);
  const std::vector<TokenID> suffix = model.encode(kSuffix);
  const std::string head = "<Instruct>: " + instruction + "\n<Query>: " + query + "\n<Document>:";
  // Token count of the prompt body without a document, used to tell how much room a document has.
  const std::size_t empty = model.encode(head).size();
  const std::int64_t budget = static_cast<std::int64_t>(kRerankPromptTokens) -
                              static_cast<std::int64_t>(prefix.size()) - static_cast<std::int64_t>(suffix.size());

  RerankOutcome out;
  std::vector<std::vector<TokenID>> prompts;
  std::vector<std::int64_t> lengths;
  for (const std::string& document : documents) {
    std::vector<TokenID> body = model.encode(head + " " + document);
    // At least 32 tokens must remain for the document, and it must add at least one. This also
    // guarantees a positive budget for the resize below.
    if (budget - static_cast<std::int64_t>(empty) < 32 || body.size() <= empty)
      contracts::raise(XPCMLXRerankContractError::queryTooLong);
    if (static_cast<std::int64_t>(body.size()) > budget) {
      // Cutting at the end costs only document text: the instruction and query come first, and the
      // suffix is added afterwards.
      body.resize(static_cast<std::size_t>(budget));
      ++out.truncatedDocuments;
    }
    std::vector<TokenID> prompt = prefix;
    prompt.insert(prompt.end(), body.begin(), body.end());
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    out.tokenCount += static_cast<std::int64_t>(prompt.size());
    lengths.push_back(static_cast<std::int64_t>(prompt.size()));
    prompts.push_back(std::move(prompt));
  }

  for (const IndexRange& pass : XPCMLXRerankRequest::forwardPasses(lengths)) {
    XPCMLXRerankRequest::validateTokenCounts(
        std::vector<std::int64_t>(lengths.begin() + static_cast<std::ptrdiff_t>(pass.begin),
                                  lengths.begin() + static_cast<std::ptrdiff_t>(pass.end)));
    const std::vector<std::vector<TokenID>> batch(prompts.begin() + static_cast<std::ptrdiff_t>(pass.begin),
                                                  prompts.begin() + static_cast<std::ptrdiff_t>(pass.end));
    const std::vector<float> logits = model.answerLogits(batch, *no, *yes);
    // Checked before indexing, because the loop below reads two floats per prompt.
    if (logits.size() != 2 * batch.size()) throw RerankScoringError(RerankScoringError::Kind::malformedOutput);
    // The model returns no before yes, while yesProbability takes yes first, hence the swapped
    // indexes.
    for (std::size_t j = 0; j < batch.size(); ++j) out.scores.push_back(yesProbability(logits[2 * j + 1], logits[2 * j]));
  }
  // Catches passes that together cover fewer or more prompts than there are documents.
  if (out.scores.size() != documents.size()) throw RerankScoringError(RerankScoringError::Kind::malformedOutput);
  return out;
}

}  // namespace tolvane::lm
