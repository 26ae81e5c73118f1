// Sealed speech recognition: Parakeet ("parakeet_asr", bundle "TVPAS001", a
// pinned model) and on-device transcription ("speech_transcribe", bundle
// "TVSTT001", no model) and speaker diarization ("pyannote_diarize", bundle
// "TVDIAR01", a model manifest but no model id), each one audio file behind a
// JSON header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/diarization_contract.h"
#include "app/Execution/parakeet_contract.h"
#include "app/Execution/sealed_audio_bundle.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/speech_transcribe_contract.h"

namespace tolvane {

enum class SealedXPCParakeetASRError { malformedRequest, manifestMismatch, invalidInput, executionTimedOut, malformedResponse };
std::string_view errorDescription(SealedXPCParakeetASRError e) noexcept;
std::string_view errorDomain(SealedXPCParakeetASRError) noexcept;

enum class SealedXPCSpeechTranscribeError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCSpeechTranscribeError e) noexcept;
std::string_view errorDomain(SealedXPCSpeechTranscribeError) noexcept;

enum class SealedXPCDiarizationError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCDiarizationError e) noexcept;
std::string_view errorDomain(SealedXPCDiarizationError) noexcept;

using SealedXPCDiarizationRequest =
    sealed::Request<SealedXPCDiarizationError, sealed::RequestRules{.modelManifest = true, .requestMaxBytes = 2'170'880}>;
// The diarization response has the same keys; its model id is the fixed literal.
using SealedXPCDiarizationResponse = sealed::AudioModelResponse;

using SealedXPCParakeetASRRequest =
    sealed::Request<SealedXPCParakeetASRError, sealed::RequestRules{.modelManifest = true, .requestMaxBytes = 2'170'880}>;
// No cap on the whole request: it holds only the execution manifest.
using SealedXPCSpeechTranscribeRequest = sealed::Request<SealedXPCSpeechTranscribeError, sealed::RequestRules{}>;

using SealedXPCParakeetASRResponse = sealed::AudioModelResponse;

using SealedXPCSpeechTranscribeResponse = sealed::AudioResponse;

struct SealedParakeetASRBundle {
  static constexpr std::string_view kMagic = "TVPAS001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-parakeet-asr";
  static const sealed::ManifestRules kManifest;

  // "language" is optional; when present it must be a string.
  static sealed::UnpackedAudio<XPCParakeetASRRequest> unpack(const std::filesystem::path& plaintext,
                                                             const std::string& taskID,
                                                             std::string_view expectedModelID,
                                                             const std::string& signedModelManifestJSON,
                                                             const std::filesystem::path& directory);
  static std::string header(const sealed::AudioHeader& header);
};

struct SealedSpeechTranscribeBundle {
  static constexpr std::string_view kMagic = "TVSTT001";
  static constexpr std::string_view kFilePrefix = "tv-sealed-speech-transcribe";
  static const sealed::ManifestRules kManifest;

  static sealed::UnpackedAudio<XPCSpeechTranscribeRequest> unpack(const std::filesystem::path& plaintext,
                                                                  const std::string& taskID,
                                                                  const std::filesystem::path& directory);
  static std::string header(const sealed::AudioHeader& header);
};

struct SealedDiarizationBundle {
  static constexpr std::string_view kMagic = "TVDIAR01";
  static constexpr std::string_view kModelID = "pyannote_diarize";
  static constexpr std::string_view kFilePrefix = "tv-sealed-diarization";
  static const sealed::ManifestRules kManifest;

  // "model_id" must be the fixed literal; "number_of_speakers" is optional,
  // an integer when present.
  static sealed::UnpackedAudio<XPCDiarizationRequest> unpack(const std::filesystem::path& plaintext,
                                                             const std::string& taskID,
                                                             const std::string& signedModelManifestJSON,
                                                             const std::filesystem::path& directory);
  static std::string header(const sealed::AudioHeader& header);
};

}  // namespace tolvane
