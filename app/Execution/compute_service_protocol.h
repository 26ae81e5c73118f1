#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// The job selectors the app's runners send, by name.
namespace compute_selector {

inline constexpr char kAVCompose[] = "executeAVCompose:input:reply:";
inline constexpr char kSealedAVCompose[] = "executeSealedAVCompose:ciphertext:reply:";
inline constexpr char kAVThumbnail[] = "executeAVThumbnail:input:reply:";
inline constexpr char kSealedAVThumbnail[] = "executeSealedAVThumbnail:ciphertext:reply:";
inline constexpr char kSealedAudioDSP[] = "executeSealedAudioDSP:ciphertext:reply:";
inline constexpr char kAudioDenoise[] = "executeAudioDenoise:input:reply:";
inline constexpr char kAudioNormalize[] = "executeAudioNormalize:input:reply:";
inline constexpr char kCPUBench[] = "executeCPUBench:reply:";
inline constexpr char kSealedCPUBench[] = "executeSealedCPUBench:reply:";
inline constexpr char kCoreMLUpscale[] = "executeCoreMLUpscale:input:model:reply:";
inline constexpr char kSealedCoreMLUpscale[] = "executeSealedCoreMLUpscale:ciphertext:model:reply:";
inline constexpr char kCoreMLVision[] = "executeCoreMLVision:input:reply:";
inline constexpr char kSealedCoreMLVision[] = "executeSealedCoreMLVision:ciphertext:reply:";
inline constexpr char kCreateMLTrain[] = "executeCreateMLTrain:input:reply:";
inline constexpr char kSealedCreateMLTrain[] = "executeSealedCreateMLTrain:ciphertext:reply:";
inline constexpr char kEmbedding[] = "executeEmbedding:reply:";
inline constexpr char kSealedEmbedding[] = "executeSealedEmbedding:reply:";
inline constexpr char kHEIC[] = "executeHEIC:input:reply:";
inline constexpr char kSealedHEIC[] = "executeSealedHEIC:ciphertext:reply:";
inline constexpr char kImageFilter[] = "executeImageFilter:input:reply:";
inline constexpr char kSealedImageFilter[] = "executeSealedImageFilter:ciphertext:reply:";
inline constexpr char kImageGeneration[] = "executeImageGeneration:reply:";
inline constexpr char kSealedImageGeneration[] = "executeSealedImageGeneration:ciphertext:reply:";
inline constexpr char kLanguageDetection[] = "executeLanguageDetection:reply:";
inline constexpr char kMLXBgRemove[] = "executeMLXBgRemove:input:reply:";
inline constexpr char kMLXEmbed[] = "executeMLXEmbed:reply:";
inline constexpr char kMLXFinetune[] = "executeMLXFinetune:reply:";
inline constexpr char kSealedMLXFinetune[] = "executeSealedMLXFinetune:ciphertext:reply:";
inline constexpr char kMLXImageGeneration[] = "executeMLXImageGeneration:reply:";
inline constexpr char kMLXLLM[] = "executeMLXLLM:reply:";
inline constexpr char kSealedMLXLLM[] = "executeSealedMLXLLM:reply:";
inline constexpr char kMLXRerank[] = "executeMLXRerank:reply:";
inline constexpr char kMLXSpeech[] = "executeMLXSpeech:reply:";
inline constexpr char kMLXVLM[] = "executeMLXVLM:input:reply:";
inline constexpr char kSealedMLXVLM[] = "executeSealedMLXVLM:ciphertext:reply:";
inline constexpr char kNamedEntityRecognition[] = "executeNamedEntityRecognition:reply:";
inline constexpr char kSealedNaturalLanguage[] = "executeSealedNaturalLanguage:reply:";
inline constexpr char kNeuralTTS[] = "executeNeuralTTS:reply:";
inline constexpr char kSealedNeuralTTS[] = "executeSealedNeuralTTS:reply:";
inline constexpr char kPDFKitOps[] = "executePDFKitOps:input:reply:";
inline constexpr char kSealedPDFKitOps[] = "executeSealedPDFKitOps:ciphertext:reply:";
inline constexpr char kRerank[] = "executeRerank:reply:";
inline constexpr char kSealedRerank[] = "executeSealedRerank:reply:";
inline constexpr char kSentiment[] = "executeSentiment:reply:";
inline constexpr char kSpeechSynthesis[] = "executeSpeechSynthesis:reply:";
inline constexpr char kSealedSpeechSynthesis[] = "executeSealedSpeechSynthesis:reply:";
inline constexpr char kSpeechTranscribe[] = "executeSpeechTranscribe:input:reply:";
inline constexpr char kSealedSpeechTranscribe[] = "executeSealedSpeechTranscribe:ciphertext:reply:";
inline constexpr char kTranslation[] = "executeTranslation:reply:";
inline constexpr char kSealedTranslation[] = "executeSealedTranslation:reply:";
inline constexpr char kVTTranscode[] = "executeVTTranscode:input:reply:";
inline constexpr char kSealedVTTranscode[] = "executeSealedVTTranscode:ciphertext:reply:";
inline constexpr char kVideoGeneration[] = "executeVideoGeneration:reply:";
inline constexpr char kVisionAnalysis[] = "executeVisionAnalysis:input:reply:";
inline constexpr char kSealedVisionAnalysis[] = "executeSealedVisionAnalysis:ciphertext:reply:";
inline constexpr char kVisionOCR[] = "executeVisionOCR:input:reply:";
inline constexpr char kSealedVisionOCR[] = "executeSealedVisionOCR:ciphertext:reply:";
inline constexpr char kVisionOpticalFlow[] = "executeVisionOpticalFlow:input:reply:";
inline constexpr char kSealedVisionOpticalFlow[] = "executeSealedVisionOpticalFlow:ciphertext:reply:";
inline constexpr char kVisionTrajectory[] = "executeVisionTrajectory:input:reply:";
inline constexpr char kSealedVisionTrajectory[] = "executeSealedVisionTrajectory:ciphertext:reply:";
inline constexpr char kWhisper[] = "executeWhisper:input:reply:";
inline constexpr char kSealedWhisper[] = "executeSealedWhisper:ciphertext:reply:";
inline constexpr char kWhisperSubtitle[] = "executeWhisperSubtitle:input:reply:";
inline constexpr char kSealedWhisperSubtitle[] = "executeSealedWhisperSubtitle:ciphertext:reply:";

// Each name stands in the table: a mistyped selector fails the build.
constexpr bool allListed(std::initializer_list<std::string_view> selectors) {
  for (const std::string_view selector : selectors) {
    bool found = false;
    for (const std::string_view name : kComputeServiceSelectors) found = found || name == selector;
    if (!found) return false;
  }
  return true;
}
static_assert(allListed({
    kAVCompose, kSealedAVCompose, kAVThumbnail, kSealedAVThumbnail, kSealedAudioDSP, kAudioDenoise, kAudioNormalize,
    kCPUBench, kSealedCPUBench, kCoreMLUpscale, kSealedCoreMLUpscale, kCoreMLVision, kSealedCoreMLVision,
    kCreateMLTrain, kSealedCreateMLTrain, kEmbedding, kSealedEmbedding, kHEIC, kSealedHEIC, kImageFilter,
    kSealedImageFilter, kImageGeneration, kSealedImageGeneration, kLanguageDetection, kMLXBgRemove, kMLXEmbed,
    kMLXFinetune, kSealedMLXFinetune, kMLXImageGeneration, kMLXLLM, kSealedMLXLLM, kMLXRerank, kMLXSpeech, kMLXVLM,
    kSealedMLXVLM, kNamedEntityRecognition, kSealedNaturalLanguage, kNeuralTTS, kSealedNeuralTTS, kPDFKitOps,
    kSealedPDFKitOps, kRerank, kSealedRerank, kSentiment, kSpeechSynthesis, kSealedSpeechSynthesis,
    kSpeechTranscribe, kSealedSpeechTranscribe, kTranslation, kSealedTranslation, kVTTranscode, kSealedVTTranscode,
    kVideoGeneration, kVisionAnalysis, kSealedVisionAnalysis, kVisionOCR, kSealedVisionOCR, kVisionOpticalFlow,
    kSealedVisionOpticalFlow, kVisionTrajectory, kSealedVisionTrajectory, kWhisper, kSealedWhisper, kWhisperSubtitle,
    kSealedWhisperSubtitle}));

}  // namespace compute_selector

}  // namespace tolvane
