// Sealed speech synthesis: neural ("neural_tts", the Kokoro model, a signed
// model manifest but no model id) and the system voices ("avspeech_tts"). The
// input travels inline; the result is a sealed file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/neural_tts_contract.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/speech_synthesis_contract.h"

namespace tolvane {

// ---- Neural synthesis.
enum class SealedXPCNeuralTTSError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCNeuralTTSError e) noexcept;
std::string_view errorDomain(SealedXPCNeuralTTSError) noexcept;

using SealedXPCNeuralTTSRequest =
    sealed::Request<SealedXPCNeuralTTSError, sealed::RequestRules{.modelManifest = true,
                                                                  .ciphertextMin = 1,
                                                                  .ciphertextMax = 524'304,
                                                                  .requestMaxBytes = 4'194'304}>;

struct SealedXPCNeuralTTSResponse {
  static constexpr std::string_view kModelID = "kokoro-82m-ane";

  std::string taskID;
  std::string modelID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t characterCount = 0;
  double outputSeconds = 0;

  contracts::Json toJson() const;
  static SealedXPCNeuralTTSResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCNeuralTTSResponse&, const SealedXPCNeuralTTSResponse&) = default;
};

struct SealedNeuralTTSInput {
  static constexpr std::size_t kPlaintextMaxBytes = 524'288;
  static constexpr std::int64_t kOutputMaximumBytes = 536'875'008;
  static const sealed::ManifestRules kManifest;

  // A bare string, or an object's "text"/"input", "voice_id" and "speed"; a
  // top-level "payload" replaces the whole value. The text trimmed, the speed
  // clamped to 0.5..2. Raises invalidInput.
  static XPCNeuralTTSRequest request(std::string_view plaintext, const std::string& taskID,
                                     const std::string& signedModelManifestJSON);
};

// ---- System voices.
enum class SealedXPCSpeechSynthesisContractError {
  malformedRequest,
  invalidInput,
  manifestMismatch,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCSpeechSynthesisContractError e) noexcept;
std::string_view errorDomain(SealedXPCSpeechSynthesisContractError) noexcept;

using SealedXPCSpeechSynthesisRequest =
    sealed::Request<SealedXPCSpeechSynthesisContractError, sealed::RequestRules{.ciphertextMin = 1, .ciphertextMax = 131'088}>;

struct SealedXPCSpeechSynthesisResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t characterCount = 0;

  contracts::Json toJson() const;
  static SealedXPCSpeechSynthesisResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCSpeechSynthesisResponse&, const SealedXPCSpeechSynthesisResponse&) = default;
};

struct SealedSpeechSynthesisInput {
  static constexpr std::size_t kPlaintextMaxBytes = 131'072;
  static constexpr std::int64_t kOutputMaximumBytes = 20'971'648;
  static constexpr std::size_t kResultMaxBytes = 20'971'520;
  static constexpr std::string_view kResultFilePrefix = "tv-sealed-speech-result";
  static const sealed::ManifestRules kManifest;

  // As the neural reader, but the text is not trimmed, the voice defaults to
  // empty and "rate" (default 0.5) is clamped to 0.1..0.6. Raises invalidInput.
  static XPCSpeechSynthesisRequest request(std::string_view plaintext, const std::string& taskID);
  // The worker's result text in a fresh private file; empty, over 20 MiB or
  // not creatable is outputTooLarge.
  static std::filesystem::path resultFile(std::string_view resultJSON, const std::filesystem::path& directory);
};

}  // namespace tolvane
