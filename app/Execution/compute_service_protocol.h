#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error_domains.h"

namespace tolvane {

// The one method table between the app and the compute service, compiled
// into both; names and order are part of the interface (its hash is compared
// at hello).
inline constexpr std::array<std::string_view, 81> kComputeServiceSelectors = {
    "sealedExecutorKeyRegistration:",
    "sealedExecutorKeyProof:reply:",
    "execute:reply:",
    "executeEmbedding:reply:",
    "executeMLXLLM:reply:",
    "executeMLXEmbed:reply:",
    "executeMLXRerank:reply:",
    "executeMLXFinetune:reply:",
    "executeSealedMLXFinetune:ciphertext:reply:",
    "executeImageGeneration:reply:",
    "executeSealedImageGeneration:ciphertext:reply:",
    "executeVideoGeneration:reply:",
    "executeMLXImageGeneration:reply:",
    "executionProgress:reply:",
    "executionText:after:reply:",
    "executeMLXVLM:input:reply:",
    "executeCoreMLVision:input:reply:",
    "executeSealedCoreMLVision:ciphertext:reply:",
    "executeVisionDepth:input:reply:",
    "executeSealedVisionDepth:ciphertext:reply:",
    "executeCoreMLUpscale:input:model:reply:",
    "executeSealedCoreMLUpscale:ciphertext:model:reply:",
    "executeMLXBgRemove:input:reply:",
    "executeWhisper:input:reply:",
    "executeSealedWhisper:ciphertext:reply:",
    "executeWhisperSubtitle:input:reply:",
    "executeSealedWhisperSubtitle:ciphertext:reply:",
    "executeParakeetASR:input:reply:",
    "executeSealedParakeetASR:ciphertext:reply:",
    "executeDiarization:input:reply:",
    "executeSealedDiarization:ciphertext:reply:",
    "executeMLXSpeech:reply:",
    "executeNeuralTTS:reply:",
    "executeSealedNeuralTTS:reply:",
    "executeLanguageDetection:reply:",
    "executeNamedEntityRecognition:reply:",
    "executeSentiment:reply:",
    "executeRerank:reply:",
    "executeSpeechSynthesis:reply:",
    "executeSealedSpeechSynthesis:reply:",
    "executeAudioClassification:input:reply:",
    "executeSealedAudioClassification:ciphertext:reply:",
    "executeSpeechTranscribe:input:reply:",
    "executeSealedSpeechTranscribe:ciphertext:reply:",
    "executeVisionScene:input:reply:",
    "executeSealedVisionScene:ciphertext:reply:",
    "executeAVThumbnail:input:reply:",
    "executeSealedAVThumbnail:ciphertext:reply:",
    "executeVisionOpticalFlow:input:reply:",
    "executeSealedVisionOpticalFlow:ciphertext:reply:",
    "executeVisionTrajectory:input:reply:",
    "executeSealedVisionTrajectory:ciphertext:reply:",
    "executeCPUBench:reply:",
    "executeSealedCPUBench:reply:",
    "executeHEIC:input:reply:",
    "executeSealedHEIC:ciphertext:reply:",
    "executeCreateMLTrain:input:reply:",
    "executeSealedCreateMLTrain:ciphertext:reply:",
    "executeVTTranscode:input:reply:",
    "executeSealedVTTranscode:ciphertext:reply:",
    "executeAVCompose:input:reply:",
    "executeSealedAVCompose:ciphertext:reply:",
    "executePDFKitOps:input:reply:",
    "executeSealedPDFKitOps:ciphertext:reply:",
    "executeAudioNormalize:input:reply:",
    "executeAudioDenoise:input:reply:",
    "executeSealedAudioDSP:ciphertext:reply:",
    "executeTranslation:reply:",
    "executeVisionOCR:input:reply:",
    "executeVisionAnalysis:input:reply:",
    "executeImageFilter:input:reply:",
    "executeSealedImageFilter:ciphertext:reply:",
    "executeSealedNaturalLanguage:reply:",
    "executeSealedEmbedding:reply:",
    "executeSealedRerank:reply:",
    "executeSealedTranslation:reply:",
    "executeSealedMLXLLM:reply:",
    "executeSealedVisionOCR:ciphertext:reply:",
    "executeSealedVisionAnalysis:ciphertext:reply:",
    "executeSealedMLXVLM:ciphertext:reply:",
    "cancel:",
};

std::vector<std::string> computeServiceMethodTable();
std::uint64_t computeServiceMethodTableHash();

// The blob bytes one call of `method` may carry: nothing for the key
// registration, the polls and "cancel:" (their arguments are fields), a few
// KiB for the key proof's 32-byte challenge, the whole message cap for the jobs,
// whose inputs and ciphertexts travel as blobs; nothing for a name outside
// the table. The service checks it before it reads a blob.
std::size_t computeServiceArgumentLimit(std::string_view method);

// The service's own reply errors; the code that reaches the app is the raw
// value.
enum class ComputeServiceError : int {
  malformedRequest = 1,
  missingTaskDirectory = 2,
  unsupportedRunner = 3,
  busy = 4,
};
inline constexpr const auto& kComputeServiceErrorDomain = error_domain::kComputeService;
// The executor-key methods' errors; the code is the contract's case number.
inline constexpr const auto& kSealedExecutorKeyContractErrorDomain = error_domain::kSealedExecutorKeyContract;

}  // namespace tolvane
