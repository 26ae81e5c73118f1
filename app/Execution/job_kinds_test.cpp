/*
 * Holds the job kind descriptors to three things written down apart from them: a literal method
 * table, a set of naming rules and the committed Markdown list. The table test guards the order
 * and spelling of the methods, and the walk over kAll guards the shape of each descriptor. The
 * document test compares the output of familiesDocument() with the file on disk. A new kind with
 * new methods therefore needs its selectors in the literal table and a regenerated list before
 * these tests pass.
 */
#include "app/Execution/job_kinds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/job_kinds_document.h"
#include "platform/xpc/connection.h"

namespace tolvane::job_kinds {
namespace {

// The table as released: an app and a service of different builds meet on it,
// so a kind added or renamed must not move any other method.
TEST(JobKindsTest, TheMethodTableIsTheReleasedOne) {
  // Order counts as much as spelling here, since the vectors are compared element by element. The
  // literal is typed out instead of being built from the descriptors, because a derived list would
  // change along with them and the comparison would prove nothing.
  const std::vector<std::string> released = {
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
  EXPECT_EQ(computeServiceMethodTable(), released);
  // The expected hash is computed from the literal list, not from computeServiceMethodTable(), so
  // a hash taken over some other table fails even when the table itself matches.
  EXPECT_EQ(computeServiceMethodTableHash(), xpc::methodTableHash(released));
}

// Runs over kAll once and uses only non-fatal expectations, so one run reports the faults of every
// kind, and the scoped trace adds the kind's name to each failure.
TEST(JobKindsTest, EveryKindIsNamedOnceInAKnownFamilyWithItsErrorsAndSelectorsShaped) {
  std::set<std::string_view> names;
  std::set<std::string_view> families;
  for (const Family& family : kFamilies) families.insert(family.name);
  for (const JobKind* kind : kAll) {
    SCOPED_TRACE(std::string(kind->name));
    // insert() returns false in second when the name is already in the set, so a duplicate is
    // reported at its later occurrence in kAll.
    EXPECT_TRUE(names.insert(kind->name).second) << "a kind's name is unique";
    // kNotBuilt is accepted separately because it need not be an entry of kFamilies. This also
    // keeps the generated list complete: familiesDocument() prints a kind only under a listed
    // family or under kNotBuilt, so a misspelled family would drop the kind from it.
    EXPECT_TRUE(kind->family == kNotBuilt || families.count(kind->family) == 1);
    EXPECT_FALSE(kind->plain.empty()) << "every kind has a plain method";
    EXPECT_FALSE(kind->summary.empty());
    EXPECT_FALSE(kind->plainError.empty());
    // Comparing the two empty() results checks both directions: a sealed method without an error
    // name fails, and so does an error name without a sealed method.
    EXPECT_EQ(kind->sealed.empty(), kind->sealedError.empty()) << "a sealed method names its errors";
    for (const std::string_view selector : {kind->plain, kind->plainAlso, kind->sealed}) {
      if (selector.empty()) continue;
      // The prefix separates job methods from the others in the table: executionProgress:reply:
      // fails it at the seventh letter, and cancel: at the first. The suffix requires the reply to
      // be the last argument, whatever input or model arguments come before it.
      EXPECT_TRUE(selector.starts_with("execute")) << selector;
      EXPECT_TRUE(selector.ends_with(":reply:")) << selector;
    }
    if (!kind->sealed.empty()) {
      EXPECT_TRUE(kind->sealed.starts_with("executeSealed")) << kind->sealed;
    }
  }
}

TEST(JobKindsTest, TheTypedSelectorIsItsName) {
  struct Request {};
  struct Response {};
  // Being constexpr, this also proves at compile time that a selector can be built from a
  // descriptor's field. The local empty structs are enough, as the test needs only their types.
  constexpr Selector<Request, Response> selector{kChat.plain};
  static_assert(std::is_same_v<decltype(selector)::Request, Request>);
  EXPECT_EQ(std::string_view(selector), "executeMLXLLM:reply:");
}

// docs/job-kinds.md is the descriptors' own list; a kind added without
// regenerating it fails here with the command that does.
TEST(JobKindsDocumentTest, TheCommittedListIsTheDescriptorsOwn) {
  std::ifstream in(JOB_KINDS_DOCUMENT, std::ios::binary);
  // A fatal assertion, so an unreadable file is reported with its path and not as a difference
  // between an empty text and the whole document.
  ASSERT_TRUE(in) << JOB_KINDS_DOCUMENT;
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), familiesDocument())
      << "regenerate with: build/test/app/Execution/job_kinds_document docs/job-kinds.md";
}

}  // namespace
}  // namespace tolvane::job_kinds
