/*
 * Pins which workload ids appear in the advertised, sealed and xpc lists as machine facts change.
 * The baseline test starts from default conditions and compares the whole advertised list, order
 * included. The other tests start from one large machine, change a condition or two where needed,
 * and look up single ids or check the order. Each test builds its own conditions, so they can run
 * in any sequence.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "app/Runners/workload_lists.h"

namespace tolvane {
namespace workload_lists_test {

using Ids = std::vector<std::string>;

bool has(const Ids& ids, const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

WorkloadConditions bigMachine() {
  WorkloadConditions c;
  c.memoryGB = 64;
  c.computeCores = 32;
  c.gpuCores = 32;
  c.ane = true;
  c.osVersionGateMet = true;
  c.media = true;
  c.servedFamilies = {"llm", "finetune", "embed", "rerank", "vision", "image", "sd", "video", "imagegen", "bgremove",
                      "whisper", "whisper_subtitle"};
  return c;
}

TEST(WorkloadListsTest, SmallMachineAdvertisesTheFixedBaseline) {
  WorkloadConditions c;
  // 7 GB is just below the lowest memory gate of 8, and the other facts keep their defaults, so
  // only ungated ids are left.
  c.memoryGB = 7;
  // Comparing vectors also compares positions, so this is the order in which advertised() adds the
  // ids.
  const Ids baseline = {"cpu_bench",      "avspeech_tts", "nl_langdetect", "xpc_nl_langdetect_v1",
                        "audio_classify", "av_thumbnail", "media_split",   "media_concat"};
  EXPECT_EQ(WorkloadLists::advertised(c), baseline);
  // The word vectors bring the sentence embedding and the semantic rerank.
  c.englishWordEmbedding = true;
  // One flag inserts ids in two places: coreml_embed comes ahead of cpu_bench, and the two rerank
  // ids follow av_thumbnail.
  const Ids withEmbedding = {"coreml_embed",         "cpu_bench",      "avspeech_tts", "nl_langdetect",
                             "xpc_nl_langdetect_v1", "audio_classify", "av_thumbnail", "bge_rerank",
                             "xpc_bge_rerank_v1",    "media_split",    "media_concat"};
  EXPECT_EQ(WorkloadLists::advertised(c), withEmbedding);
}

// Translation is gated on an installed pair alone (the Neural Engine is never
// available here); named entities and sentiment have no library and are in
// no list, whatever the machine.
TEST(WorkloadListsTest, LanguageWorkloadsFollowTheirStandIns) {
  // ane is varied as well, to show that apple_translate follows the installed pair and not the
  // Neural Engine.
  for (bool ane : {false, true}) {
    for (bool pairs : {false, true}) {
      WorkloadConditions c = bigMachine();
      c.ane = ane;
      c.translationAvailable = pairs;
      for (const auto& list : {WorkloadLists::advertised(c), WorkloadLists::sealed(c), WorkloadLists::xpc(c)}) {
        EXPECT_EQ(has(list, "apple_translate"), pairs) << "ane " << ane;
        EXPECT_TRUE(has(list, "nl_langdetect"));
        for (const char* id : {"nl_ner", "nl_sentiment", "xpc_nl_ner_v1", "xpc_nl_sentiment_v1"})
          EXPECT_FALSE(has(list, id)) << id;
      }
    }
  }
}

// Without the Neural Engine the analyses that OpenCV and ZBar serve are
// offered in all three lists, faces only with their cascade; the model-based
// analyses never are.
TEST(WorkloadListsTest, VisionStandInsOfferOnlyTheAnalysesTheyServe) {
  WorkloadConditions c = bigMachine();
  c.ane = false;
  // vision_face is left out of this group because it needs a second flag, and is checked on its
  // own below.
  const Ids served = {"vision_barcode", "vision_saliency", "vision_docseg", "vision_rectangles", "vision_optical_flow",
                      "vision_trajectory"};
  const Ids modelBased = {"vision_detect", "vision_pose", "vision_classify", "vision_animals", "vision_hand_pose",
                          "vision_animal_pose", "vision_aesthetics", "vision_bgremove", "vision_segment",
                          "vision_person_seg", "vision_similarity", "vision_scene"};
  for (const bool standIns : {false, true}) {
    for (const bool cascade : {false, true}) {
      c.visionStandIns = standIns;
      c.faceCascade = cascade;
      for (const Ids& list : {WorkloadLists::advertised(c), WorkloadLists::sealed(c), WorkloadLists::xpc(c)}) {
        for (const auto& id : served) EXPECT_EQ(has(list, id), standIns) << id;
        EXPECT_EQ(has(list, "vision_face"), standIns && cascade);
        for (const auto& id : modelBased) EXPECT_FALSE(has(list, id)) << id;
      }
    }
  }
}

TEST(WorkloadListsTest, BlenderNeedsThirtyTwoGpuCores) {
  WorkloadConditions c = bigMachine();
  EXPECT_TRUE(has(WorkloadLists::advertised(c), "blender_metal"));
  // bigMachine() sits exactly on the threshold of 32, so 31 tests the value just below it.
  c.gpuCores = 31;
  EXPECT_FALSE(has(WorkloadLists::advertised(c), "blender_metal"));
  c.gpuCores = 0;
  c.computeCores = 64;
  EXPECT_FALSE(has(WorkloadLists::advertised(c), "blender_metal")) << "no CPU path, so CPU cores do not count";
}

TEST(WorkloadListsTest, OsGateSuppressesSpeechModelsInEveryList) {
  for (bool met : {false, true}) {
    WorkloadConditions c = bigMachine();
    c.osVersionGateMet = met;
    for (const auto& list : {WorkloadLists::advertised(c), WorkloadLists::sealed(c), WorkloadLists::xpc(c)}) {
      // neural_tts also needs the Neural Engine. It can be listed here because bigMachine() sets
      // ane; otherwise the expectation would fail when the gate is met.
      for (const char* id : {"whisper_ane", "whisper_subtitle", "parakeet_asr", "pyannote_diarize", "neural_tts"}) {
        EXPECT_EQ(has(list, id), met) << id;
      }
    }
  }
}

// Each Whisper workload needs the signed manifest to authorise the model for it.
TEST(WorkloadListsTest, WhisperWorkloadsFollowTheirOwnAuthorization) {
  for (const char* family : {"whisper", "whisper_subtitle"}) {
    WorkloadConditions c = bigMachine();
    // Only one family is removed, so the other id must remain, which shows that the two gates are
    // independent.
    c.servedFamilies.erase(family);
    // The family "whisper" has the id whisper_ane, while "whisper_subtitle" is both a family and
    // an id.
    const std::string id = std::string(family) == "whisper" ? "whisper_ane" : "whisper_subtitle";
    const std::string other = id == "whisper_ane" ? "whisper_subtitle" : "whisper_ane";
    for (const auto& list : {WorkloadLists::advertised(c), WorkloadLists::sealed(c), WorkloadLists::xpc(c)}) {
      EXPECT_FALSE(has(list, id)) << id;
      EXPECT_TRUE(has(list, other)) << other;
    }
  }
}

TEST(WorkloadListsTest, SealedAndXpcListsAreSorted) {
  // advertised() is not checked for order, because it keeps the order of insertion.
  const WorkloadConditions c = bigMachine();
  for (const auto& list : {WorkloadLists::sealed(c), WorkloadLists::xpc(c)}) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // adjacent_find sees only equal neighbours; that covers every duplicate because the list is
    // sorted.
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << "no duplicates";
  }
}

TEST(WorkloadListsTest, EmptyVerifiedLanguageModelsRemoveChat) {
  WorkloadConditions c = bigMachine();
  // servedFamilies names only the sets that are not empty, so an empty set is expressed by
  // removing its name.
  c.servedFamilies.erase("llm");
  for (const auto& list : {WorkloadLists::advertised(c), WorkloadLists::sealed(c), WorkloadLists::xpc(c)}) {
    EXPECT_FALSE(has(list, "mlx_llm"));
  }
}

TEST(WorkloadListsTest, ListsDifferAsDocumented) {
  const WorkloadConditions c = bigMachine();
  const Ids sealed = WorkloadLists::sealed(c);
  const Ids xpc = WorkloadLists::xpc(c);
  // xpc() adds none of these ids under any condition, and sealed() only removes from xpc(), so
  // neither list can hold them.
  for (const char* id : {"xpc_nl_langdetect_v1", "xpc_bge_rerank_v1", "media_split", "media_concat", "blender_metal",
                         "xcode_build", "xctest_runner", "webkit_test", "notarize", "coreml_convert"}) {
    EXPECT_FALSE(has(sealed, id)) << id;
    EXPECT_FALSE(has(xpc, id)) << id;
  }
  // These are the six ids of kPlainOnly. Only the sealed list is checked, since xpc() may offer
  // them.
  for (const char* id : {"mlx_image_gen", "mlx_bgremove", "mlx_video", "kokoro_tts", "llama_embed", "mlx_rerank"}) {
    EXPECT_FALSE(has(sealed, id)) << id;
  }
  // This holds because bigMachine() has the Neural Engine, under which xpc() adds the whole table.
  for (const auto& id : WorkloadLists::visionAnalysisIds()) EXPECT_TRUE(has(sealed, id) && has(xpc, id)) << id;
}

}  // namespace workload_lists_test
}  // namespace tolvane
