// The vision-language model on the model host's engine runtime: the chat
// input's images resampled to the size the model's image tower takes, placed
// through the model's chat template, and a generation that turns the row's
// tokens into text chunks and one completion record.
#pragma once

#include <memory>

#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/Nerrin/nerrin_raster.h"
#include "compute-service/VisionLanguage/vlm_worker.h"

namespace tolvane::vlm {

class EngineVLMContainer final : public VLMModelContainer {
 public:
  // Throws std::runtime_error when the model has no image tower.
  explicit EngineVLMContainer(std::shared_ptr<lm::EngineModel> model);

  // Loads the model directory with its image tower.
  static std::shared_ptr<EngineVLMContainer> load(const std::filesystem::path& directory);

  std::unique_ptr<VLMPreparedPrompt> prepare(const VLMChatInput& input) override;
  std::unique_ptr<lm::ChatGeneration> generate(const VLMPreparedPrompt& prompt,
                                               const lm::GenerationParameters& parameters) override;
  std::int64_t tokenCount(const std::string& text) const override;

 private:
  std::shared_ptr<lm::EngineModel> model_;
};

// `image` as the engine library's opaque RGBA input.
compute::NerrinImage nerrinImageOf(const RgbImage& image);

// `image` resampled (box filter when shrinking, linear when growing) to
// exactly width x height.
lm::ChatImage resampledImage(const RgbImage& image, std::int32_t width, std::int32_t height);

}  // namespace tolvane::vlm
