// The "usage" of the list results that count tokens (embeddings, rerank).
#pragma once

#include <cstdint>

#include "platform/json/record_mapping.h"

namespace tolvane {

struct PromptTokenUsage {
  std::int64_t promptTokens = 0;
  std::int64_t totalTokens = 0;

  json::Json toJson() const {
    return record_mapping::encode(*this, [](auto& io, auto& r) {
      io.required("prompt_tokens", r.promptTokens);
      io.required("total_tokens", r.totalTokens);
    });
  }
};

}  // namespace tolvane
