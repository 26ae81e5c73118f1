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

using ModelResourceProfileTable = std::map<std::string, ModelResourceProfile, std::less<>>;

using AdmissionError = ModelResourceProfile::AdmissionError;

inline constexpr const char* kNoProfileMessage = "No verified memory profile for this model.";
inline constexpr const char* kBudgetMessage =
    "This request's context and KV cache exceed this Mac's memory budget. Use a shorter context or a "
    "higher-memory provider.";
inline constexpr const char* kBesideRunningChatsMessage =
    "This request's context and KV cache do not fit beside the chats already running on this Mac. Use a "
    "shorter context or a higher-memory provider.";

// Physical memory in bytes, read from the kernel at every call.
std::int64_t physicalMemoryBytes();

// The checks against an explicit table and memory size; throw AdmissionError.
class MemoryAdmission {
 public:
  MemoryAdmission(const ModelResourceProfileTable& table, std::function<std::int64_t()> physicalMemory)
      : table_(table), physicalMemory_(std::move(physicalMemory)) {}

  void checkGeneration(const std::string& modelID, std::int64_t inputTokens, std::int64_t outputTokens) const;
  void checkBatchGeneration(const std::string& modelID, const std::vector<std::int64_t>& rowTokens) const;

 private:
  const ModelResourceProfile& profile(const std::string& modelID) const;

  const ModelResourceProfileTable& table_;
  std::function<std::int64_t()> physicalMemory_;
};

}  // namespace tolvane::lm
