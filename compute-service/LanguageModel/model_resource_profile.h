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

namespace tolvane::lm {

struct ModelResourceProfile {
  std::string revision;
  std::int64_t minimumMemoryGB = 0;
  std::int64_t minimumGPUCores = 0;
  std::int64_t weightsBytes = 0;
  std::int64_t kvBytesPerToken = 0;
  bool vision = false;

  static constexpr std::int64_t kSaturated = INT64_MAX;

  // Bytes a generation with a context of `tokens` tokens needs; saturates.
  std::int64_t requiredMemoryBytes(std::int64_t tokens) const;
  // The larger of a tenth of the weights and the 2 GiB (4 GiB with vision) floor.
  std::int64_t runtimeOverheadBytes() const;
  // KV cache of t >= 1 tokens in whole 256-token blocks plus one; saturates.
  std::int64_t kvBytes(std::int64_t tokens) const;

  friend bool operator==(const ModelResourceProfile&, const ModelResourceProfile&) = default;
};

using ModelResourceProfileTable = std::map<std::string, ModelResourceProfile, std::less<>>;

class AdmissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  void checkGeneration(const std::string& modelID, std::int64_t inputTokens, std::int64_t outputTokens) const;
  void checkBatchGeneration(const std::string& modelID, const std::vector<std::int64_t>& rowTokens) const;

 private:
  const ModelResourceProfile& profile(const std::string& modelID) const;

  const ModelResourceProfileTable& table_;
  std::function<std::int64_t()> physicalMemory_;
};

}  // namespace tolvane::lm
