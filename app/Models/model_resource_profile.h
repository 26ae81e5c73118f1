// What a model needs of the machine, measured at release time for one
// pinned revision, and the owner-facing check of a machine against it. The
// one record of a model's memory needs: the app gates downloads with it and
// the compute service admits generations with it
// (compute-service/LanguageModel/model_resource_profile.h).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

struct ModelResourceProfile {
  std::string revision;  // the pinned commit the profile was measured for
  std::int64_t minimumMemoryGB = 0;
  std::int64_t minimumGPUCores = 0;
  std::int64_t weightsBytes = 0;
  std::int64_t kvBytesPerToken = 0;
  bool vision = false;

  // What every figure below returns when a sum or product overflows.
  static constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();

  // A refusal whose message is shown to the owner (or the requester) as is.
  struct AdmissionError : DomainError {
    static constexpr const auto& kDomain = error_domain::kModelAdmission;
    explicit AdmissionError(const std::string& message) : DomainError(kDomain, 0, message) {}
  };

  // Memory for a context of `tokens`: the floor (minimumMemoryGB GiB), or
  // weights + runtime overhead + 2 GiB + the key-value cache, whichever is
  // larger. A count below 1 has no key-value term, so 0 tokens need the
  // weights, overhead and reserve alone. Any overflow gives kSaturated.
  std::int64_t requiredMemoryBytes(std::int64_t tokens) const noexcept;
  // The larger of a tenth of the weights and the 2 GiB (4 GiB with vision) floor.
  std::int64_t runtimeOverheadBytes() const noexcept;
  // Key-value cache of t >= 1 tokens in whole 256-token blocks plus one
  // (1..255 -> 256, 4096 -> 4352); kSaturated on overflow.
  std::int64_t kvBytes(std::int64_t tokens) const noexcept;

  // None when the machine qualifies, otherwise the sentence to show.
  std::optional<std::string> hardwareBlockReason(std::int64_t memoryBytes, std::int64_t gpuCores) const;

  friend bool operator==(const ModelResourceProfile&, const ModelResourceProfile&) = default;
};

// The compute a Linux host offers a model. Without a GPU the model runs on
// the CPU path, so a gate phrased on GPU cores is evaluated on logical CPUs.
struct HostCompute {
  std::int64_t memoryBytes = 0;
  std::int64_t gpuCores = 0;
  std::int64_t logicalCPUs = 0;

  std::int64_t admissionCores() const noexcept { return gpuCores > 0 ? gpuCores : logicalCPUs; }
  static HostCompute thisMachine();
};

std::optional<std::string> hardwareBlockReason(const ModelResourceProfile& profile, const HostCompute& host);

namespace GeneratedModelResourceProfiles {
// One profile per offered language and vision-language model.
const std::map<std::string, ModelResourceProfile, std::less<>>& profiles();
const ModelResourceProfile* profile(std::string_view modelID);
#if TOLVANE_TESTING
// Test builds only: a profile for a test catalogue row, for the rest of the
// process; call it before anything else runs.
void addForTesting(const std::string& modelID, ModelResourceProfile profile);
// The same for every profile the test build setting TOLVANE_TEST_MODEL_PROFILES
// names (how a process the app starts learns them); `encodeForTesting` makes
// one entry of it. A malformed entry is skipped.
void addFromTestBuildSetting();
std::string encodeForTesting(const std::string& modelID, const ModelResourceProfile& profile);
#endif
}  // namespace GeneratedModelResourceProfiles

}  // namespace tolvane
