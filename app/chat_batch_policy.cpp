#include "app/chat_batch_policy.h"

#include <algorithm>

#include "app/record_json.h"

namespace tolvane::ChatBatchPolicy {

bool isValidGroup(std::string_view group) noexcept {
  if (group == "public") return true;
  if (group.size() < 2 + 16 || group.size() > 2 + 64 || group.substr(0, 2) != "c_") return false;
  return std::all_of(group.begin() + 2, group.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<ConcurrencyAdvert> ConcurrencyAdvert::offer(const std::vector<std::string>& runtimes,
                                                          std::int64_t memoryGB) {
  if (memoryGB < 16 || std::find(runtimes.begin(), runtimes.end(), "mlx_llm") == runtimes.end()) return std::nullopt;
  std::int64_t n = memoryGB < 24 ? 2 : memoryGB < 48 ? 4 : 8;
  return ConcurrencyAdvert{n, memoryGB * 6144 / 10, Engines{n}, n};
}

json::Json ConcurrencyAdvert::toJson() const {
  json::Json out = json::Json::object();
  out["slots"] = slots;
  out["engines"] = json::Json{{"gpu", engines.gpu}};
  out["memory_budget_mb"] = memoryBudgetMB;
  out["chat_batch_max"] = chatBatchMax;
  return out;
}

ConcurrencyAdvert ConcurrencyAdvert::fromJson(const json::Json& object) {
  ConcurrencyAdvert out;
  out.slots = json::requireInt<std::int64_t>(object, "slots");
  out.memoryBudgetMB = json::requireInt<std::int64_t>(object, "memory_budget_mb");
  out.engines = record_json::requireRecord(object, "engines", [](const json::Json& e) {
    return Engines{json::requireInt<std::int64_t>(e, "gpu")};
  });
  out.chatBatchMax = json::requireInt<std::int64_t>(object, "chat_batch_max");
  return out;
}

}  // namespace tolvane::ChatBatchPolicy
