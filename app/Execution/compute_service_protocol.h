#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace tolvane
