// Sealed language-model fine-tuning ("mlx_finetune"): the training data and
// controls as the whole JSON of the input bundle "TVMFI001"; the result JSON
// and the trained adapter in the output bundle "TVMFO001".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/finetune_contract.h"
#include "app/Execution/sealed_contract_frame.h"

namespace tolvane {

enum class SealedXPCMLXFinetuneContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidOutput,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCMLXFinetuneContractError e) noexcept;
std::string_view errorDomain(SealedXPCMLXFinetuneContractError) noexcept;

using SealedXPCMLXFinetuneRequest =
    sealed::Request<SealedXPCMLXFinetuneContractError, sealed::RequestRules{.modelManifest = true}>;

using SealedXPCMLXFinetuneResponse = sealed::FileResponse;

struct SealedMLXFinetuneInputBundle {
  static constexpr std::string_view kMagic = "TVMFI001";
  static constexpr std::uint64_t kMaxFileBytes = 20'971'520;
  static const sealed::ManifestRules kManifest;

  struct Payload {
    std::string modelID;
    std::vector<std::string> trainingExamples;
    std::vector<std::string> validationExamples;
    std::int64_t iterations = 0;
    double learningRate = 0;
    std::int64_t batchSize = 0;
    std::int64_t loraLayerCount = 0;
  };

  // Raises invalidInput.
  static XPCMLXFinetuneRequest request(const std::filesystem::path& plaintext, const std::string& taskID,
                                       std::string_view expectedModelID, const std::string& signedModelManifestJSON);
  // The bundle as the coordinator writes it.
  static std::string pack(const Payload& payload);
};

struct SealedMLXFinetuneOutputBundle {
  static constexpr std::string_view kMagic = "TVMFO001";
  static constexpr std::size_t kResultMaxBytes = 16'384;
  static constexpr std::uint64_t kAdapterMaxBytes = 1'073'741'824;

  // The result document of a trained response beside its adapter, the one
  // pack checks (keys sorted).
  static std::string resultDocument(const XPCMLXFinetuneResponse& response);
  // Checks the adapter and the fourteen keys of the result, then writes the
  // bundle; raises invalidOutput.
  static void pack(std::string_view resultJSON, const std::filesystem::path& adapter,
                   const std::filesystem::path& destination);
};

}  // namespace tolvane
