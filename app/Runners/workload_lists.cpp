/*
 * Turns one set of machine facts into the workload ids that machine can offer. Ids are appended
 * under memory, core, OS and capability gates, and nothing is kept between calls except the two
 * static id tables handed out by reference. xpc() is the base of sealed(), which only takes ids
 * away, while advertised() spells out its own gates, so a gate that both use has to be changed in
 * both. servable() runs the three builders once on a best-case machine and keeps their union.
 */
#include "app/Runners/workload_lists.h"

#include <algorithm>

namespace tolvane {
namespace {

using Ids = std::vector<std::string>;

// Appends without looking for duplicates, so the callers must keep the conditions of a repeated id
// apart.
void add(Ids& ids, std::initializer_list<const char*> names) {
  for (const char* name : names) ids.emplace_back(name);
}

// The memory, core and OS thresholds the lists test.
struct Gates {
  // The thresholds are inclusive and cumulative: 16 GB sets m8 and m16 but not m32, and 10 cores
  // set g8 and g10 but not g16. advertised() and xpc() unpack this struct by position, so a new or
  // moved field must be changed in of() and in both bindings as well.
  bool m8, m16, m32, g8, g10, g16, os14;
  static Gates of(const WorkloadConditions& c) {
    // The g flags read computeCores, so 16 compute cores with gpuCores at 0 still set g16.
    return {c.memoryGB >= 8,       c.memoryGB >= 16,      c.memoryGB >= 32,   c.computeCores >= 8,
            c.computeCores >= 10, c.computeCores >= 16, c.osVersionGateMet};
  }
};

// The analyses OpenCV and ZBar serve where the Neural Engine's gate is not met.
void addVisionStandIns(Ids& ids, const WorkloadConditions& c) {
  // With the Neural Engine the callers have already added these ids, so returning here keeps them
  // from appearing twice.
  if (c.ane || !c.visionStandIns) return;
  if (c.faceCascade) add(ids, {"vision_face"});
  add(ids, {"vision_barcode", "vision_saliency", "vision_docseg", "vision_rectangles", "vision_optical_flow",
            "vision_trajectory"});
}

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

const std::set<std::string>& WorkloadLists::servable() {
  // Built on first use and shared by later calls. The initialisation of a function-local static is
  // thread-safe, and callers get a reference rather than a copy.
  static const std::set<std::string> ids = [] {
    WorkloadConditions best;
    // 4096 only has to lie above the thresholds; the highest ones are 32 GB and 16 compute cores.
    best.memoryGB = 4096;
    best.computeCores = 4096;
    // ane and gpuCores keep their defaults, so ids that depend on them, such as sd_mlx,
    // vision_pose and blender_metal, stay out of the union. A new flag in WorkloadConditions has
    // to be set here too, or the ids behind it will be missing.
    best.osVersionGateMet = best.englishWordEmbedding = best.translationAvailable = best.speech = best.media =
        best.xcode = best.heic = best.vlm = best.kokoro = best.visionStandIns = best.faceCascade =
            best.textRecognition = true;
    best.servedFamilies = {"bgremove", "embed", "finetune", "image", "imagegen", "llm",
                           "rerank",   "sd",    "video",    "vision", "whisper", "whisper_subtitle"};
    std::set<std::string> all;
    for (const auto& list : {advertised(best), sealed(best), xpc(best)}) all.insert(list.begin(), list.end());
    return all;
  }();
  return ids;
}

const std::vector<std::string>& WorkloadLists::visionAnalysisIds() {
  // xpc() appends this whole table when ane is set. vision_scene, vision_optical_flow and
  // vision_trajectory are not part of it and are added there by hand.
  static const Ids kIds = {"vision_face",        "vision_detect",      "vision_pose",       "vision_barcode",
                           "vision_classify",    "vision_animals",     "vision_saliency",   "vision_hand_pose",
                           "vision_animal_pose", "vision_docseg",      "vision_rectangles", "vision_aesthetics",
                           "vision_bgremove",    "vision_segment",     "vision_person_seg", "vision_similarity"};
  return kIds;
}

// The result keeps the order of these statements and is not sorted, unlike the other two lists.
// The baseline test compares it element by element, so moving a statement can break it even when
// the same ids come out.
std::vector<std::string> WorkloadLists::advertised(const WorkloadConditions& c) {
  const auto [m8, m16, m32, g8, g10, g16, os14] = Gates::of(c);
  Ids ids;
  if (m8 && os14 && c.served("whisper")) add(ids, {"whisper_ane"});
  if (c.englishWordEmbedding) add(ids, {"coreml_embed"});
  if (m8) {
    if (c.kokoro) add(ids, {"kokoro_tts"});
    if (c.served("embed")) add(ids, {"llama_embed"});
    if (c.served("rerank")) add(ids, {"mlx_rerank"});
    // With 12 GB and 10 compute cores m8 holds but m16 does not: embed and rerank can still be
    // offered, coreml_vision cannot.
    if (m16 && g10 && c.served("vision")) add(ids, {"coreml_vision"});
  }
  if (c.media) add(ids, {"vt_transcode"});
  if (m8 && g8 && c.served("llm")) add(ids, {"mlx_llm"});
  if (m16 && g10 && c.served("image")) add(ids, {"mlx_image"});
  if (m32 && g16 && c.served("video")) add(ids, {"mlx_video"});
  if (m16) {
    if (g8 && c.served("imagegen")) add(ids, {"mlx_image_gen"});
    if (c.served("bgremove")) add(ids, {"mlx_bgremove"});
  }
  add(ids, {"cpu_bench"});
  if (m32 && g16 && c.served("finetune")) add(ids, {"mlx_finetune"});
  if (m16 && g16 && c.ane && c.served("sd")) add(ids, {"sd_mlx"});
  if (m32 && c.gpuCores >= 32) add(ids, {"blender_metal"});
  if (c.xcode && m16) add(ids, {"xcode_build"});
  // One branch or the other adds vision_ocr, so it appears once even when both the Neural Engine
  // and Tesseract are present.
  if (c.ane) {
    add(ids, {"vision_ocr", "vision_bgremove", "vision_aesthetics", "vision_face", "vision_detect", "vision_pose",
              "vision_barcode"});
  } else if (c.textRecognition) {
    // Tesseract stands in for the Neural Engine's recogniser.
    add(ids, {"vision_ocr"});
  }
  add(ids, {"avspeech_tts"});
  // Translation's Neural-Engine gate is met by its Linux stand-in: Apertium
  // with at least one installed pair.
  if (c.translationAvailable) add(ids, {"apple_translate"});
  if (m8) {
    if (os14 && c.served("whisper_subtitle")) add(ids, {"whisper_subtitle"});
    add(ids, {"accelerate_denoise"});
  }
  if (c.heic) add(ids, {"videotoolbox_heic"});
  if (m16) add(ids, {"coreml_upscale"});
  if (c.xcode && m16) add(ids, {"xctest_runner"});
  // Named entities and sentiment have no library on Linux: never advertised.
  add(ids, {"nl_langdetect", "xpc_nl_langdetect_v1"});
  // The ids that need the Neural Engine are spread over several tests of ane; merging them would
  // reorder the list.
  if (c.ane) add(ids, {"vision_segment"});
  add(ids, {"audio_classify", "av_thumbnail"});
  if (c.ane) add(ids, {"vision_scene"});
  // Semantic rerank needs the English word vectors, like coreml_embed.
  if (c.englishWordEmbedding) add(ids, {"bge_rerank", "xpc_bge_rerank_v1"});
  add(ids, {"media_split", "media_concat"});
  if (m8 && c.speech) add(ids, {"speech_transcribe"});
  if (c.vlm) add(ids, {"mlx_vlm"});
  if (c.ane) add(ids, {"vision_similarity"});
  if (m8) {
    if (g8) add(ids, {"image_filter"});
    add(ids, {"audio_normalize", "webkit_test"});
  }
  if (c.xcode && m8) add(ids, {"notarize"});
  if (m16) add(ids, {"coreml_convert"});
  if (c.ane) {
    add(ids, {"vision_classify", "vision_animals", "vision_saliency", "vision_hand_pose", "vision_animal_pose",
              "vision_docseg", "vision_rectangles", "vision_person_seg", "vision_trajectory", "vision_optical_flow"});
  }
  if (c.media) add(ids, {"av_compose"});
  if (m8) add(ids, {"pdfkit_ops"});
  if (m16) add(ids, {"createml_train"});
  if (m8) {
    // neural_tts needs 8 GB, the OS gate and the Neural Engine together, while vision_depth does
    // without the OS gate.
    if (os14) add(ids, {"pyannote_diarize", "parakeet_asr"});
    if (c.ane) {
      if (os14) add(ids, {"neural_tts"});
      add(ids, {"vision_depth"});
    }
  }
  addVisionStandIns(ids, c);
  return ids;
}

std::vector<std::string> WorkloadLists::sealed(const WorkloadConditions& c) {
  // The service's kinds that take plain jobs only; every other kind it runs
  // has a sealed form under the same conditions.
  static const std::set<std::string> kPlainOnly = {"kokoro_tts",    "llama_embed", "mlx_bgremove",
                                                   "mlx_image_gen", "mlx_rerank",  "mlx_video"};
  // A kind added to xpc() gets a sealed form by default, unless its id is also put in kPlainOnly.
  // erase_if keeps the order of what remains, so the result stays sorted without another sort.
  Ids ids = xpc(c);
  std::erase_if(ids, [](const std::string& id) { return kPlainOnly.contains(id); });
  return ids;
}

std::vector<std::string> WorkloadLists::xpc(const WorkloadConditions& c) {
  const auto [m8, m16, m32, g8, g10, g16, os14] = Gates::of(c);
  Ids ids;
  add(ids, {"nl_langdetect", "avspeech_tts", "audio_classify", "av_thumbnail", "cpu_bench"});
  if (c.englishWordEmbedding) add(ids, {"coreml_embed", "bge_rerank"});
  if (c.translationAvailable) add(ids, {"apple_translate"});
  if (c.vlm) add(ids, {"mlx_vlm"});
  if (c.heic) add(ids, {"videotoolbox_heic"});
  if (c.media) add(ids, {"vt_transcode", "av_compose"});
  // The nesting differs from advertised(), but the shared ids end up with the same conditions:
  // mlx_llm still needs 8 GB, 8 compute cores and a served "llm" family.
  if (m8) {
    if (c.kokoro) add(ids, {"kokoro_tts"});
    if (c.served("embed")) add(ids, {"llama_embed"});
    if (c.served("rerank")) add(ids, {"mlx_rerank"});
    if (g8 && c.served("llm")) add(ids, {"mlx_llm"});
    if (os14) {
      if (c.served("whisper")) add(ids, {"whisper_ane"});
      if (c.served("whisper_subtitle")) add(ids, {"whisper_subtitle"});
      add(ids, {"parakeet_asr", "pyannote_diarize"});
    }
    if (c.ane && os14) add(ids, {"neural_tts"});
    if (c.ane) add(ids, {"vision_depth"});
    if (c.speech) add(ids, {"speech_transcribe"});
    add(ids, {"audio_normalize", "accelerate_denoise", "pdfkit_ops"});
    if (g8) add(ids, {"image_filter"});
  }
  if (m16) {
    add(ids, {"createml_train", "coreml_upscale"});
    if (g10 && c.served("image")) add(ids, {"mlx_image"});
    if (g8 && c.served("imagegen")) add(ids, {"mlx_image_gen"});
    if (c.served("bgremove")) add(ids, {"mlx_bgremove"});
    if (g16 && c.ane && c.served("sd")) add(ids, {"sd_mlx"});
    if (g10 && c.served("vision")) add(ids, {"coreml_vision"});
  }
  if (m32 && g16) {
    if (c.served("finetune")) add(ids, {"mlx_finetune"});
    if (c.served("video")) add(ids, {"mlx_video"});
  }
  if (c.ane) {
    add(ids, {"vision_ocr"});
    for (const auto& id : visionAnalysisIds()) ids.push_back(id);
    add(ids, {"vision_scene", "vision_optical_flow", "vision_trajectory"});
  } else if (c.textRecognition) {
    add(ids, {"vision_ocr"});
  }
  addVisionStandIns(ids, c);
  // The ids were added gate by gate, so the order by name is made only here, and sealed() depends
  // on it.
  return sorted(std::move(ids));
}

}  // namespace tolvane
