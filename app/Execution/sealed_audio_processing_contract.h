// Sealed sound classification ("audio_classify", bundle "TVACL001": magic, a
// one-byte extension length, the extension, then the audio to the end) and
// audio processing ("audio_normalize", "accelerate_denoise", bundle
// "TVADSP01": the container with the options in its header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/Execution/audio_processing_contract.h"
#include "app/Execution/sealed_audio_bundle.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/sound_classification_contract.h"

namespace tolvane {

enum class SealedXPCAudioClassificationError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCAudioClassificationError e) noexcept;
std::string_view errorDomain(SealedXPCAudioClassificationError) noexcept;

enum class SealedXPCAudioDSPContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCAudioDSPContractError e) noexcept;
std::string_view errorDomain(SealedXPCAudioDSPContractError) noexcept;

using SealedXPCAudioClassificationRequest = sealed::Request<SealedXPCAudioClassificationError, sealed::RequestRules{}>;
using SealedXPCAudioDSPRequest = sealed::Request<SealedXPCAudioDSPContractError, sealed::RequestRules{}>;

using SealedXPCAudioClassificationResponse = sealed::AudioResponse;
using SealedXPCAudioDSPResponse = sealed::AudioResponse;

struct SealedAudioClassificationBundle {
  static constexpr std::string_view kMagic = "TVACL001";
  static constexpr std::uint64_t kAudioMaxBytes = 209'715'200;
  static constexpr std::string_view kFilePrefix = "tv-sealed-audio-classify";
  static const sealed::ManifestRules kManifest;

  // Raises invalidInput; no file is left behind on failure.
  static sealed::UnpackedAudio<XPCAudioClassificationRequest> unpack(const std::filesystem::path& plaintext,
                                                                     const std::string& taskID,
                                                                     const std::filesystem::path& directory);
  // The bundle as the coordinator writes it.
  static std::string pack(std::string_view extension, std::string_view audio);
};

struct SealedAudioDSPBundle {
  static constexpr std::string_view kMagic = "TVADSP01";
  static constexpr std::uint32_t kHeaderMaxBytes = 4'096;
  static constexpr std::uint64_t kAudioMaxBytes = 536'870'912;
  static constexpr std::string_view kFilePrefix = "tv-sealed-audio-input";
  static constexpr std::string_view kRuntimeIDs[] = {"audio_normalize", "accelerate_denoise"};
  static const sealed::ManifestRules kManifest;

  using Operation = std::variant<XPCAudioNormalizeRequest, XPCAudioDenoiseRequest>;
  struct Decoded {
    Operation operation;
    std::filesystem::path audio;  // the caller's to remove
  };

  // A workload outside kRuntimeIDs is manifestMismatch; every format fault
  // invalidInput. No file is left behind on failure.
  static Decoded unpack(const std::filesystem::path& plaintext, const std::string& taskID, std::string_view workloadID,
                        const std::filesystem::path& directory);
};

}  // namespace tolvane
