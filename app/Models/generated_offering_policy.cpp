#include "app/Models/generated_offering_policy.h"

namespace tolvane::GeneratedOfferingPolicy {

const std::map<std::string, IdSet, std::less<>>& offeredModelIDsByWorkloadID() {
  static const std::map<std::string, IdSet, std::less<>> table = {
      {"kokoro_tts", {"kokoro-82m-mlx"}},
      {"llama_embed", {"minilm-l6-v2"}},
      {"mlx_bgremove", {"birefnet"}},
      {"mlx_image_gen", {"flux2-klein-4b"}},
      {"mlx_llm",
       {"devstral-small-2-24b", "gemma-4-12b", "gemma-4-26b-a4b", "gemma-4-31b", "glm-4.7-flash", "gpt-oss-120b",
        "gpt-oss-20b", "mistral-small-3.2-24b", "phi-4-mini", "qwen3-4b", "qwen3-coder-30b", "qwen3-coder-next",
        "qwen3.5-4b", "qwen3.5-9b", "qwen3.6-27b", "qwen3.6-35b-a3b", "qwen3.6-35b-a3b-4bit", "qwen3.8-27b"}},
      {"mlx_rerank", {"qwen3-reranker-0.6b"}},
      {"mlx_video", {"wan2.2-ti2v-5b"}},
      {"mlx_vlm",
       {"gemma-4-31b-vision", "glm-ocr", "olmocr-2-7b", "qwen2.5-vl-7b", "qwen3-vl-2b", "qwen3-vl-4b", "qwen3-vl-8b",
        "qwen3.8-27b-vision-8bit"}},
      {"whisper_ane", {"whisper-large-v3-turbo"}},
      {"whisper_subtitle", {"whisper-large-v3-turbo"}},
  };
  return table;
}

const IdSet& offeredWorkloadIDs() {
  static const IdSet ids = [] {
    IdSet out;
    for (const auto& [workload, models] : offeredModelIDsByWorkloadID()) out.insert(workload);
    return out;
  }();
  return ids;
}

const IdSet& reviewedAuxiliaryRuntimeIDs() {
  static const IdSet ids;
  return ids;
}

const IdSet& offeredModelIDs() {
  static const IdSet ids = [] {
    IdSet out;
    for (const auto& [workload, models] : offeredModelIDsByWorkloadID()) out.insert(models.begin(), models.end());
    return out;
  }();
  return ids;
}

}  // namespace tolvane::GeneratedOfferingPolicy
