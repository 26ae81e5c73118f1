/*
 * Decides which batch group names are valid and what chat concurrency a machine offers. The offer
 * depends on the runtime list and the memory size alone, and one slot count fills three of its
 * fields. Encoding and decoding share one mapping, so the two directions cannot drift apart.
 */
#include "app/chat_batch_policy.h"

#include <algorithm>

#include "app/record_json.h"

namespace tolvane::ChatBatchPolicy {

bool isValidGroup(std::string_view group) noexcept {
  if (group == "public") return true;
  // The length test comes first, so skipping two characters below stays in range.
  if (group.size() < 2 + 16 || group.size() > 2 + 64 || group.substr(0, 2) != "c_") return false;
  return std::all_of(group.begin() + 2, group.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<ConcurrencyAdvert> ConcurrencyAdvert::offer(const std::vector<std::string>& runtimes,
                                                          std::int64_t memoryGB) {
  if (memoryGB < 16 || std::find(runtimes.begin(), runtimes.end(), "mlx_llm") == runtimes.end()) return std::nullopt;
  std::int64_t n = memoryGB < 24 ? 2 : memoryGB < 48 ? 4 : 8;
  // Multiplying before dividing keeps precision: 64 * 6144 / 10 is 39321, while 64 * (6144 / 10)
  // would give 39296. The factor is 60 percent of 1024.
  return ConcurrencyAdvert{n, memoryGB * 6144 / 10, Engines{n}, n};
}

namespace {
constexpr auto mapEngines = [](auto& io, auto& r) { io.required("gpu", r.gpu); };

// The order of these calls sets the order of the keys.
constexpr auto mapAdvert = [](auto& io, auto& r) {
  io.required("slots", r.slots);
  io.required("engines", r.engines, record_mapping::mapped<ConcurrencyAdvert::Engines>(mapEngines));
  io.required("memory_budget_mb", r.memoryBudgetMB);
  io.required("chat_batch_max", r.chatBatchMax);
};
}  // namespace

json::Json ConcurrencyAdvert::toJson() const { return record_mapping::encode(*this, mapAdvert); }
ConcurrencyAdvert ConcurrencyAdvert::fromJson(const json::Json& object) {
  return record_mapping::decode<ConcurrencyAdvert>(object, mapAdvert);
}

}  // namespace tolvane::ChatBatchPolicy
