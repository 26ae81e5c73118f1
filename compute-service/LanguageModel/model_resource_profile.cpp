/*
 * Sizes a model's weights, runtime overhead, reserve and KV cache against physical memory, and
 * turns the result into a token limit or an AdmissionError. Both admission checks start from one
 * merged profile, the table's entry with the engine's figures laid over it, and then read memory
 * through the injected function. Sums that overflow end in refusal or a saturated value, never in
 * a wrapped number.
 */
#include "compute-service/LanguageModel/model_resource_profile.h"

#include <unistd.h>

#include <algorithm>

namespace tolvane::lm {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kReserve = 2 * kGiB;

// a + b, or nullopt-like saturation flag on overflow.
bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_add_overflow(a, b, &out); }

}  // namespace

std::int64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; reporting 0 bytes then leaves no room for any context.
  if (pages <= 0 || pageSize <= 0) return 0;
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(pages), static_cast<std::int64_t>(pageSize), &bytes))
    return ModelResourceProfile::kSaturated;
  return bytes;
}

std::int64_t contextTokensWithin(std::int64_t memoryBytes, const EngineMemoryFigures& figures, bool vision) {
  ModelResourceProfile p;
  p.weightsBytes = figures.weightsBytes;
  p.vision = vision;
  std::int64_t used = 0;
  if (addOverflows(p.weightsBytes, p.runtimeOverheadBytes(), used) || addOverflows(used, kReserve, used) ||
      addOverflows(used, figures.kvFixedBytes, used))
    return 0;
  if (memoryBytes <= used) return 0;
  // Without a per-token cost the context has no memory limit, and the division below would be by
  // zero.
  if (figures.kvBytesPerToken < 1) return ModelResourceProfile::kSaturated;
  // With 16 GiB of memory, 14 GiB used and 1 MiB per token, 2 GiB remain, which gives 2048 tokens.
  return (memoryBytes - used) / figures.kvBytesPerToken;
}

ModelResourceProfile MemoryAdmission::profile(const std::string& modelID, const EngineMemoryFigures* engine) const {
  const auto it = table_.find(modelID);
  // Engine figures alone cannot admit a model: it must have a table entry.
  if (it == table_.end()) throw AdmissionError(kNoProfileMessage);
  // A copy, so the engine's figures never alter the shared table.
  ModelResourceProfile p = it->second;
  if (engine) {
    // The fixed caches counted with the weights (and so in the overhead's
    // tenth too: a little more, never less).
    if (addOverflows(engine->weightsBytes, engine->kvFixedBytes, p.weightsBytes))
      p.weightsBytes = ModelResourceProfile::kSaturated;
    p.kvBytesPerToken = engine->kvBytesPerToken;
  }
  return p;
}

void MemoryAdmission::checkGeneration(const std::string& modelID, std::int64_t inputTokens, std::int64_t outputTokens,
                                      const EngineMemoryFigures* engine) const {
  const ModelResourceProfile p = profile(modelID, engine);
  std::int64_t total = 0;
  if (addOverflows(inputTokens, outputTokens, total) || total < 1) throw AdmissionError(kBudgetMessage);
  if (physicalMemory_() < p.requiredMemoryBytes(total)) throw AdmissionError(kBudgetMessage);
}

void MemoryAdmission::checkBatchGeneration(const std::string& modelID, const std::vector<std::int64_t>& rowTokens,
                                           const EngineMemoryFigures* engine) const {
  const ModelResourceProfile p = profile(modelID, engine);
  // Weights, overhead and reserve count once because the rows share one resident model; each row
  // adds only its own KV cache.
  std::vector<std::int64_t> terms{p.weightsBytes, p.runtimeOverheadBytes(), kReserve};
  for (const std::int64_t t : rowTokens) terms.push_back(t < 1 ? ModelResourceProfile::kSaturated : p.kvBytes(t));
  std::int64_t sum = 0;
  for (const std::int64_t term : terms) {
    if (addOverflows(sum, term, sum)) {
      // The failed addition left a wrapped value in sum, so it is replaced before the comparison.
      sum = ModelResourceProfile::kSaturated;
      break;
    }
  }
  const std::int64_t memory = physicalMemory_();
  // The profile's memory floor applies even when the sum fits: 18 GiB of terms with a floor of 24
  // is refused on a 20 GiB machine.
  if (rowTokens.empty() || memory < sum || memory < std::max(sum, p.minimumMemoryGB * kGiB))
    throw AdmissionError(kBesideRunningChatsMessage);
}

}  // namespace tolvane::lm
