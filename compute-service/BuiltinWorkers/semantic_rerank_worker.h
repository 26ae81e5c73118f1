// Semantic rerank ("bge_rerank") on the system's English word vectors: the
// query and each document become sentence vectors (sentenceVector), each
// document scores the cosine with the query (-1 when none of its words has a
// vector), and the documents come out best first, ties in document order.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "app/Execution/sentence_rerank_contract.h"
#include "platform/exec/clock.h"

namespace tolvane::handlers {

struct SystemSemanticRerankWorker {
  static constexpr std::string_view kObject = "rerank.result";
  static constexpr std::string_view kEngine = "word-vectors";
  static constexpr std::string_view kModelNote = "mean English word vectors (on-device semantic rerank)";

  // Validates the request (its errors pass on); executionUnavailable when the
  // vectors are not installed or the query has no vector; resultTooLarge for
  // a result above 2 MiB. Cancellation is checked before each document.
  static XPCRerankResponse execute(const XPCRerankRequest& request, const std::filesystem::path& wordVectors,
                                   const std::function<void()>& throwIfCancelled, const exec::Clock& clock);

  // Over the first min(|a|, |b|) components: a.b / (|b| |a|), or 0 when that
  // product is not above 0.
  static double cosine(std::span<const double> a, std::span<const double> b);
};

}  // namespace tolvane::handlers
