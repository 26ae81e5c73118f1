// Sealed image kinds over a pinned model, whose decrypted input is a
// multi-document payload and whose result is the worker's inline text sealed
// as a file: vision-language ("mlx_vlm") and the model-vision methods,
// captioning ("coreml_vision"), depth ("vision_depth") and fourfold upscaling
// ("coreml_upscale").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/caption_contract.h"
#include "app/Execution/depth_contract.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/upscale_contract.h"
#include "app/Execution/vision_language_contract.h"

namespace tolvane::sealed {
// The private file the inline result text is written to before sealing.
inline constexpr std::string_view kVisionResultFilePrefix = "tv-sealed-ocr-result";
}  // namespace tolvane::sealed

namespace tolvane {

// ---- Vision-language.
enum class SealedXPCMLXVLMContractError { malformedRequest, invalidInput, manifestMismatch, outputTooLarge };
std::string_view errorDescription(SealedXPCMLXVLMContractError e) noexcept;
std::string_view errorDomain(SealedXPCMLXVLMContractError) noexcept;

using SealedXPCMLXVLMRequest =
    sealed::Request<SealedXPCMLXVLMContractError, sealed::RequestRules{.modelManifest = true}>;

struct SealedXPCMLXVLMResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t imageCount = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;

  contracts::Json toJson() const;
  static SealedXPCMLXVLMResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCMLXVLMResponse&, const SealedXPCMLXVLMResponse&) = default;
};

struct SealedMLXVLMInput {
  static constexpr std::int64_t kOutputMaximumBytes = 4'194'320;
  static const sealed::ManifestRules kManifest;

  // Options within the ten known keys, "model_id" the manifest's, "prompt" a
  // string, the controls clamped or defaulted. Raises invalidInput.
  static XPCMLXVLMRequest request(std::string_view plaintext, const std::string& taskID,
                                  std::string_view expectedModelID, const std::string& signedModelManifestJSON);
};

// ---- Model vision: captioning, depth and upscale.
enum class SealedXPCModelVisionContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidModel,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCModelVisionContractError e) noexcept;
std::string_view errorDomain(SealedXPCModelVisionContractError) noexcept;

using SealedXPCModelVisionRequest =
    sealed::Request<SealedXPCModelVisionContractError, sealed::RequestRules{.modelManifest = true}>;

struct SealedXPCModelVisionResponse {
  std::string taskID;
  std::string runtimeID;
  std::string modelID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t imageCount = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;

  contracts::Json toJson() const;
  static SealedXPCModelVisionResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCModelVisionResponse&, const SealedXPCModelVisionResponse&) = default;
};

// What a method's worker step hands back.
struct SealedModelVisionPlainResult {
  std::string json;
  std::string modelID;
  double durationSeconds = 0;
  std::int64_t imageCount = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
};

struct SealedModelVisionInput {
  enum class Method { captioning, depth, upscale };
  static constexpr std::uint64_t kUpscaleModelMaxBytes = 41'943'040;

  static const sealed::ManifestRules& manifestRules(Method method);

  // Raise invalidInput.
  static XPCCoreMLVisionRequest coreMLVisionRequest(std::string_view plaintext, const std::string& taskID,
                                                    std::string_view expectedModelID,
                                                    const std::string& signedModelManifestJSON);
  static XPCVisionDepthRequest depthRequest(std::string_view plaintext, const std::string& taskID,
                                            std::string_view expectedModelID,
                                            const std::string& signedModelManifestJSON);
  static XPCCoreMLUpscaleRequest upscaleRequest(std::string_view plaintext, const std::string& taskID,
                                                std::string_view expectedModelID,
                                                const std::string& signedModelManifestJSON);
  // The weights file copied into a private "safetensors" file; raises invalidModel.
  static std::filesystem::path copyUpscaleModel(int fd, const std::filesystem::path& directory);
  // The manifest's model, a finite non-negative duration, at least one image,
  // non-negative token counts (else malformedResponse); an empty text is
  // outputTooLarge.
  static void checkResult(const SealedModelVisionPlainResult& result, std::string_view expectedModelID);
  // The sealed response around a checked result, encrypted as `output`.
  static SealedXPCModelVisionResponse response(const SealedExecutionManifest& manifest,
                                               const SealedModelVisionPlainResult& result,
                                               const SealedArtifactDescriptor& output, std::string engineUsed);
};

}  // namespace tolvane
