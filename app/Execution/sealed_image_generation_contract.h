// Sealed diffusion image generation ("mlx_image", "sd_mlx"): a file kind whose
// input bundle "TVIGI001" is one JSON document of parameters and whose output
// bundle "TVIGO001" holds the result JSON followed by the PNG image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/image_generation_contract.h"
#include "app/Execution/sealed_contract_frame.h"

namespace tolvane {

enum class SealedXPCImageGenerationContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidOutput,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCImageGenerationContractError e) noexcept;
std::string_view errorDomain(SealedXPCImageGenerationContractError) noexcept;

using SealedXPCImageGenerationRequest =
    sealed::Request<SealedXPCImageGenerationContractError, sealed::RequestRules{.modelManifest = true}>;

struct SealedXPCImageGenerationResponse {
  std::string taskID;
  std::string runtimeID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;

  contracts::Json toJson() const;
  static SealedXPCImageGenerationResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCImageGenerationResponse&, const SealedXPCImageGenerationResponse&) = default;
};

// What a diffusion preset gives a job that leaves a control out.
struct DiffusionPresetDefaults {
  std::int64_t steps = 0;
  std::uint64_t seed = 0;
  std::int64_t nativeEdge = 0;
};
// The preset of a model id, or none when the model has no preset.
using DiffusionPresetLookup = std::function<std::optional<DiffusionPresetDefaults>(std::string_view modelID)>;

struct SealedImageGenerationInputBundle {
  static constexpr std::string_view kMagic = "TVIGI001";
  static constexpr std::uint64_t kMaxFileBytes = 262'144;
  static const sealed::ManifestRules kManifest;

  struct Payload {
    std::string runtimeID;
    std::string modelID;
    std::string prompt;
    std::string negativePrompt;
    std::optional<std::int64_t> steps;
    std::optional<std::int64_t> seed;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;

    contracts::Json toJson() const;
    static Payload fromJson(const contracts::Json& object);
    friend bool operator==(const Payload&, const Payload&) = default;
  };

  // Reads and checks the decrypted bundle; raises invalidInput.
  static Payload payload(const std::filesystem::path& plaintext, std::string_view expectedRuntimeID,
                         std::string_view expectedModelID);
  // The plain request: defaults from the preset, controls clamped, a seed the
  // result could not carry (2^53 or more) refused before any generation.
  // Raises invalidInput.
  static XPCImageGenerationRequest request(const Payload& payload, const SealedExecutionManifest& manifest,
                                           const std::string& signedModelManifestJSON,
                                           const DiffusionPresetLookup& presets);
  // The bundle as the coordinator writes it.
  static std::string pack(const Payload& payload);
};

struct SealedImageGenerationOutputBundle {
  static constexpr std::string_view kMagic = "TVIGO001";
  static constexpr std::size_t kMaxResultBytes = 16'384;
  static constexpr std::uint64_t kMaxImageBytes = 104'857'600;
  static constexpr std::uint64_t kMaxSeed = (std::uint64_t{1} << 53) - 1;

  // The result document of a generated response beside its image, the one
  // pack checks (keys sorted).
  static std::string resultDocument(const XPCImageGenerationResponse& response);
  // Checks the image (regular, 1 byte to 100 MiB, PNG signature) and the
  // result JSON, then writes the bundle; raises invalidOutput.
  static void pack(std::string_view resultJSON, const std::filesystem::path& image,
                   const std::filesystem::path& destination);
};

}  // namespace tolvane
