/*
 * Decides from the assignment and the offering tables alone whether an assignment may run. accepts
 * hands it to exactly one of three checks: cold qualification if the mode or the token asks for
 * it, verified cache only if that flag is true, and standard or sealed otherwise. There is no
 * second try, so a token under the standard mode is refused by the cold check and does not fall
 * through. Each check stops at the first rule that fails, and a missing execution mode is refused
 * by all three.
 */
#include "app/provider_execution_policy.h"

namespace tolvane::ProviderExecutionPolicy {

namespace {

constexpr std::string_view kStandard = "marketplace_standard";
constexpr std::string_view kSealed = "sealed_marketplace";
constexpr std::string_view kVerifiedCacheOnly = "marketplace_standard_verified_cache_only";
constexpr std::string_view kColdQualification = "marketplace_standard_mlx_cold_qualification";

// The one path that does not ask whether the workload or model is offered. Instead the model needs
// a snapshot entry whose framework fits the type: mlx_vlm passes with MLXVLM and fails with
// MLXLLM.
bool acceptsColdQualification(const TaskAssignment& a, const OfferingTables& offering) {
  const TaskRequirements& r = a.requirements;
  if (a.executionMode != kColdQualification) return false;
  if (!r.mlxColdQualificationToken || r.mlxColdQualificationToken->empty()) return false;
  // unpaid has to be present and true; an absent value compares unequal to true and is refused.
  if (a.unpaid != true || a.sealedExecution || a.batchGroup) return false;
  // This tests presence, not value, so verifiedModelCacheOnly set to false is refused as well.
  if (r.verifiedModelCacheOnly || r.stagingMLXBenchmarkDeviceID) return false;
  if (r.runtime != a.type || !r.modelId) return false;
  auto snapshot = offering.snapshotFrameworks.find(*r.modelId);
  if (snapshot == offering.snapshotFrameworks.end()) return false;
  return (a.type == "mlx_llm" && snapshot->second == "MLXLLM") || (a.type == "mlx_vlm" && snapshot->second == "MLXVLM");
}

bool offersModel(const OfferingTables& offering, const std::string& type, const std::string& modelId) {
  auto models = offering.offeredModelIDsByWorkloadID.find(type);
  return models != offering.offeredModelIDsByWorkloadID.end() && models->second.contains(modelId);
}

// accepts has already found the flag true, so here the mode has to agree with it. Unlike the cold
// check, this one does not look at batchGroup.
bool acceptsVerifiedCacheOnly(const TaskAssignment& a, const OfferingTables& offering) {
  const TaskRequirements& r = a.requirements;
  if (a.executionMode != kVerifiedCacheOnly || a.unpaid != true) return false;
  if (a.sealedExecution || r.stagingMLXBenchmarkDeviceID) return false;
  if (r.runtime != a.type || !r.modelId || r.modelId->empty()) return false;
  if (a.type != "mlx_llm" && a.type != "mlx_vlm") return false;
  return offering.offeredWorkloadIDs.contains(a.type) && offersModel(offering, a.type, *r.modelId);
}

bool acceptsStandardOrSealed(const TaskAssignment& a, const OfferingTables& offering) {
  const TaskRequirements& r = a.requirements;
  // An assignment with this mode but without the flag set to true arrives here and is refused.
  if (a.executionMode == kVerifiedCacheOnly || r.stagingMLXBenchmarkDeviceID) return false;
  if (!offering.offeredWorkloadIDs.contains(a.type)) return false;
  auto models = offering.offeredModelIDsByWorkloadID.find(a.type);
  bool hasModels = models != offering.offeredModelIDsByWorkloadID.end() && !models->second.empty();
  // With a model list the assignment must name a model from it; with an empty or absent list it
  // must name none. If mlx_llm offers only qwen3-4b, both llama and no model are refused, while a
  // workload with an empty list is refused as soon as a model is given.
  if (hasModels ? !(r.modelId && models->second.contains(*r.modelId)) : r.modelId.has_value()) return false;
  // A sealed task may carry input and result targets only in its sealed part, so a single plain
  // input or result field is enough to refuse it.
  if (a.executionMode == kSealed)
    return sealedMarketplaceWorkloads().contains(a.type) && a.sealedExecution && !a.inputURI && !a.inlineInputJSON &&
           !a.resultPutURL && !a.resultPutPrefixURL;
  if (a.executionMode == kStandard) return !a.sealedExecution && xpcNoNetworkWorkloads().contains(a.type);
  return false;
}

}  // namespace

// Each id here is also in xpcNoNetworkWorkloads; the sealed branch reads this set alone.
const std::set<std::string, std::less<>>& sealedMarketplaceWorkloads() {
  static const std::set<std::string, std::less<>> workloads = {
      "nl_langdetect", "nl_ner", "nl_sentiment", "bge_rerank", "apple_translate", "avspeech_tts", "audio_classify",
      "audio_normalize", "accelerate_denoise", "speech_transcribe", "whisper_ane", "whisper_subtitle", "parakeet_asr",
      "pyannote_diarize", "neural_tts", "coreml_embed", "vision_ocr", "vision_face", "vision_detect", "vision_pose",
      "vision_barcode", "vision_classify", "vision_animals", "vision_saliency", "vision_hand_pose",
      "vision_animal_pose", "vision_docseg", "vision_rectangles", "vision_aesthetics", "vision_bgremove",
      "vision_segment", "vision_person_seg", "vision_similarity", "mlx_llm", "mlx_vlm", "cpu_bench", "vision_scene",
      "av_thumbnail", "vision_optical_flow", "vision_trajectory", "videotoolbox_heic", "vt_transcode", "av_compose",
      "pdfkit_ops", "image_filter", "createml_train", "mlx_finetune", "mlx_image", "sd_mlx", "coreml_vision",
      "vision_depth", "coreml_upscale"};
  return workloads;
}

// The sealed set plus six ids: mlx_video, mlx_image_gen, mlx_bgremove, llama_embed, mlx_rerank and
// kokoro_tts. The standard branch reads it.
const std::set<std::string, std::less<>>& xpcNoNetworkWorkloads() {
  static const std::set<std::string, std::less<>> workloads = {
      "coreml_embed", "bge_rerank", "nl_langdetect", "nl_ner", "nl_sentiment", "avspeech_tts", "audio_classify",
      "speech_transcribe", "vision_scene", "av_thumbnail", "vision_optical_flow", "vision_trajectory", "cpu_bench",
      "videotoolbox_heic", "createml_train", "vt_transcode", "av_compose", "pdfkit_ops", "audio_normalize",
      "accelerate_denoise", "apple_translate", "vision_similarity", "image_filter", "vision_ocr", "vision_face",
      "vision_detect", "vision_pose", "vision_barcode", "vision_classify", "vision_animals", "vision_saliency",
      "vision_hand_pose", "vision_animal_pose", "vision_docseg", "vision_rectangles", "vision_aesthetics",
      "vision_bgremove", "vision_segment", "vision_person_seg", "mlx_llm", "mlx_finetune", "mlx_vlm", "mlx_image",
      "sd_mlx", "mlx_video", "mlx_image_gen", "mlx_bgremove", "llama_embed", "mlx_rerank", "kokoro_tts",
      "coreml_vision", "vision_depth", "coreml_upscale", "whisper_ane", "whisper_subtitle", "parakeet_asr",
      "pyannote_diarize", "neural_tts"};
  return workloads;
}

bool accepts(const TaskAssignment& assignment, const OfferingTables& offering) {
  if (assignment.executionMode == kColdQualification || assignment.requirements.mlxColdQualificationToken)
    return acceptsColdQualification(assignment, offering);
  if (assignment.requirements.verifiedModelCacheOnly == true) return acceptsVerifiedCacheOnly(assignment, offering);
  return acceptsStandardOrSealed(assignment, offering);
}

}  // namespace tolvane::ProviderExecutionPolicy
