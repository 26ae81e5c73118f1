// Chat-batch rules shared by the provider engine and the records: which batch
// groups may share a batch, and the chat-concurrency offer of the profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane::ChatBatchPolicy {

// "public", or "c_" followed by 16 to 64 of [A-Za-z0-9_-].
bool isValidGroup(std::string_view group) noexcept;

struct ConcurrencyAdvert {
  struct Engines {
    std::int64_t gpu = 0;
    friend bool operator==(const Engines&, const Engines&) = default;
  };

  std::int64_t slots = 0;
  std::int64_t memoryBudgetMB = 0;
  Engines engines;
  std::int64_t chatBatchMax = 0;

  // Offered only when `runtimes` holds "mlx_llm" and memory is at least 16 GiB.
  static std::optional<ConcurrencyAdvert> offer(const std::vector<std::string>& runtimes, std::int64_t memoryGB);

  json::Json toJson() const;
  static ConcurrencyAdvert fromJson(const json::Json& object);

  friend bool operator==(const ConcurrencyAdvert&, const ConcurrencyAdvert&) = default;
};

}  // namespace tolvane::ChatBatchPolicy
