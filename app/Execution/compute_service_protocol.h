#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/job_kinds.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// The one method table between the app and the compute service, compiled
// into both; names and order are part of the interface (its hash is compared
// at hello). Its names are the job kinds' (job_kinds.h); a kind's methods
// keep the places they were given when the kind was added.
inline constexpr std::array<std::string_view, 81> kComputeServiceSelectors = {
    job_kinds::kSealedExecutorKeyRegistration,
    job_kinds::kSealedExecutorKeyProof,
    job_kinds::kLegacyExecute,
    job_kinds::kSentenceEmbedding.plain,
    job_kinds::kChat.plain,
    job_kinds::kMLXEmbed.plain,
    job_kinds::kMLXRerank.plain,
    job_kinds::kMLXFinetune.plain,
    job_kinds::kMLXFinetune.sealed,
    job_kinds::kImageGeneration.plain,
    job_kinds::kImageGeneration.sealed,
    job_kinds::kVideoGeneration.plain,
    job_kinds::kMLXImageGeneration.plain,
    job_kinds::kExecutionProgress,
    job_kinds::kExecutionText,
    job_kinds::kVisionLanguage.plain,
    job_kinds::kCaption.plain,
    job_kinds::kCaption.sealed,
    job_kinds::kVisionDepth.plain,
    job_kinds::kVisionDepth.sealed,
    job_kinds::kUpscale.plain,
    job_kinds::kUpscale.sealed,
    job_kinds::kBackgroundRemoval.plain,
    job_kinds::kWhisper.plain,
    job_kinds::kWhisper.sealed,
    job_kinds::kWhisperSubtitle.plain,
    job_kinds::kWhisperSubtitle.sealed,
    job_kinds::kParakeet.plain,
    job_kinds::kParakeet.sealed,
    job_kinds::kDiarization.plain,
    job_kinds::kDiarization.sealed,
    job_kinds::kMLXSpeech.plain,
    job_kinds::kNeuralTTS.plain,
    job_kinds::kNeuralTTS.sealed,
    job_kinds::kNaturalLanguage.plain,
    job_kinds::kNamedEntityRecognition.plain,
    job_kinds::kSentiment.plain,
    job_kinds::kSemanticRerank.plain,
    job_kinds::kSpeechSynthesis.plain,
    job_kinds::kSpeechSynthesis.sealed,
    job_kinds::kAudioClassification.plain,
    job_kinds::kAudioClassification.sealed,
    job_kinds::kSpeechTranscribe.plain,
    job_kinds::kSpeechTranscribe.sealed,
    job_kinds::kVisionScene.plain,
    job_kinds::kVisionScene.sealed,
    job_kinds::kVideoThumbnail.plain,
    job_kinds::kVideoThumbnail.sealed,
    job_kinds::kOpticalFlow.plain,
    job_kinds::kOpticalFlow.sealed,
    job_kinds::kTrajectory.plain,
    job_kinds::kTrajectory.sealed,
    job_kinds::kCPUBench.plain,
    job_kinds::kCPUBench.sealed,
    job_kinds::kHEIC.plain,
    job_kinds::kHEIC.sealed,
    job_kinds::kTabularTraining.plain,
    job_kinds::kTabularTraining.sealed,
    job_kinds::kVideoTranscode.plain,
    job_kinds::kVideoTranscode.sealed,
    job_kinds::kVideoCompose.plain,
    job_kinds::kVideoCompose.sealed,
    job_kinds::kPDFOperations.plain,
    job_kinds::kPDFOperations.sealed,
    job_kinds::kAudioDSP.plain,
    job_kinds::kAudioDSP.plainAlso,
    job_kinds::kAudioDSP.sealed,
    job_kinds::kTranslation.plain,
    job_kinds::kVisionOCR.plain,
    job_kinds::kVisionAnalysis.plain,
    job_kinds::kImageFilter.plain,
    job_kinds::kImageFilter.sealed,
    job_kinds::kNaturalLanguage.sealed,
    job_kinds::kSentenceEmbedding.sealed,
    job_kinds::kSemanticRerank.sealed,
    job_kinds::kTranslation.sealed,
    job_kinds::kChat.sealed,
    job_kinds::kVisionOCR.sealed,
    job_kinds::kVisionAnalysis.sealed,
    job_kinds::kVisionLanguage.sealed,
    job_kinds::kCancel,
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
