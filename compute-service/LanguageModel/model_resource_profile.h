// Measured memory needs of a language model and the two admission checks the
// compute service runs before a generation: one generation on its own, and one
// more chat row beside rows already decoding on the same resident model.
// Pure functions of the profile table and the machine's physical memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Models/model_resource_profile.h"

namespace tolvane::lm {

// The one profile record, shared with the app's download gating.
using ModelResourceProfile = ::tolvane::ModelResourceProfile;

// What the loaded engine itself says a model costs: the bytes of its weights
// and of its KV cache per token of context, as the cache grows. Admission
// counts these in place of the table's measurements of another runtime (the
// table still gives the memory floor and the vision overhead).
struct EngineMemoryFigures {
  std::int64_t weightsBytes = 0;
  std::int64_t kvBytesPerToken = 0;  // the layers whose cache grows with the context
  // Caches of a size fixed whatever the context: the rings of sliding-window
  // layers, which stop growing at their window (and a prefill chunk).
  std::int64_t kvFixedBytes = 0;
};

// The most tokens of context one generation can hold on a machine with
// `memoryBytes`: what is left after the weights, the fixed caches, the
// runtime overhead (a tenth of the weights, at least 2 GiB, 4 GiB with
// vision) and the 2 GiB reserve, in whole tokens of KV cache. 0 when nothing
// is left.
std::int64_t contextTokensWithin(std::int64_t memoryBytes, const EngineMemoryFigures& figures, bool vision);

using ModelResourceProfileTable = std::map<std::string, ModelResourceProfile, std::less<>>;

using AdmissionError = ModelResourceProfile::AdmissionError;

inline constexpr const char* kNoProfileMessage = "No verified memory profile for this model.";
inline constexpr const char* kBudgetMessage =
    "This request's context and KV cache exceed this computer's memory budget. Use a shorter context or a "
    "higher-memory provider.";
inline constexpr const char* kBesideRunningChatsMessage =
    "This request's context and KV cache do not fit beside the chats already running on this computer. Use a "
    "shorter context or a higher-memory provider.";

// Physical memory in bytes, read from the kernel at every call.
std::int64_t physicalMemoryBytes();

// The checks against an explicit table and memory size; throw AdmissionError.
class MemoryAdmission {
 public:
  MemoryAdmission(const ModelResourceProfileTable& table, std::function<std::int64_t()> physicalMemory)
      : table_(table), physicalMemory_(std::move(physicalMemory)) {}

  // With `engine`, its figures replace the table's weights and per-token bytes.
  void checkGeneration(const std::string& modelID, std::int64_t inputTokens, std::int64_t outputTokens,
                       const EngineMemoryFigures* engine = nullptr) const;
  void checkBatchGeneration(const std::string& modelID, const std::vector<std::int64_t>& rowTokens,
                            const EngineMemoryFigures* engine = nullptr) const;

 private:
  ModelResourceProfile profile(const std::string& modelID, const EngineMemoryFigures* engine) const;

  const ModelResourceProfileTable& table_;
  std::function<std::int64_t()> physicalMemory_;
};

}  // namespace tolvane::lm
