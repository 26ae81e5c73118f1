// Sentence embeddings from the system's English word vectors ("coreml_embed"):
// each text's vector is the mean of its words' vectors, scaled to unit length.
// No model download; the result always names the word embedding that served it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "app/Execution/sentence_embedding_contract.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/clock.h"
#include "platform/language/sentence_vector.h"

namespace tolvane::handlers {

using language::SentenceVector;
using language::sentenceVector;

struct SystemEmbeddingWorker {
  static constexpr std::string_view kErrorDomain = error_domain::kSystemEmbeddingWorker;
  enum class WorkerError { embeddingUnavailable, invalidResponse };
  static DomainError error(WorkerError e);

  static constexpr std::string_view kEngineUsed = "coreml_embed:natural_language";
  static constexpr std::string_view kModelLabel = "apple-nl-en-300d";

  // Validates the request (its contract errors propagate), refuses a result
  // whose estimated size passes the limit before embedding anything, then
  // embeds each input in order, calling throwIfCancelled() before each.
  // The word vectors are opened anew for every job; a missing file is
  // embeddingUnavailable.
  static XPCEmbeddingResponse execute(const XPCEmbeddingRequest& request, const std::filesystem::path& wordVectors,
                                      const std::function<void()>& throwIfCancelled, const exec::Clock& clock);

  // 4096 + inputs x (32 x dimension + 128) bytes.
  static std::uint64_t estimatedResultBytes(std::size_t inputs, std::uint32_t dimension);
};

}  // namespace tolvane::handlers
