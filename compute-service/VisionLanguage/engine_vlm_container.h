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

  // The images of one prompt share what the context leaves after the text
  // and the part kept for the answer (this share of the context); an image
  // whose tokens exceed its part is scaled down before anything is encoded.
  static constexpr std::int64_t kAnswerShareDivisor = 4;

  // Loads the model directory with its image tower.
  static std::shared_ptr<EngineVLMContainer> load(const std::filesystem::path& directory);

  std::unique_ptr<VLMPreparedPrompt> prepare(const VLMChatInput& input) override;
  std::unique_ptr<lm::ChatGeneration> generate(const VLMPreparedPrompt& prompt,
                                               const lm::GenerationParameters& parameters) override;
  std::int64_t tokenCount(const std::string& text) const override;
  std::int64_t outputRoom(std::int64_t promptTokens, std::int64_t requested) const override {
    return model_->outputRoom(promptTokens, requested);
  }
  std::optional<lm::EngineMemoryFigures> memoryFigures() const override { return model_->memoryFigures(); }

 private:
  // The size `image` is resampled to: the tower's target size, scaled down
  // until its tokens are at most `share`; throws contextExceeded when no
  // size fits.
  std::pair<std::int32_t, std::int32_t> fittedSize(const RgbImage& image, std::int64_t share) const;

  std::shared_ptr<lm::EngineModel> model_;
};

// `image` as the engine library's opaque RGBA input.
compute::NerrinImage nerrinImageOf(const RgbImage& image);

// `image` resampled (box filter when shrinking, linear when growing) to
// exactly width x height.
lm::ChatImage resampledImage(const RgbImage& image, std::int32_t width, std::int32_t height);

}  // namespace tolvane::vlm
