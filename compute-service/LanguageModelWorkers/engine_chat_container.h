// The chat container on the engine runtime: prompt preparation through the
// model's chat template and a generation that turns the row iterator's tokens
// into text chunks, tool calls and a completion record.
#pragma once

#include <memory>

#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModelWorkers/chat_generation.h"

namespace tolvane::lm {

class EngineChatContainer final : public ChatModelContainer {
 public:
  explicit EngineChatContainer(std::shared_ptr<EngineModel> model) : model_(std::move(model)) {}

  // The tools reach the template as its "tools", earlier tool calls and call
  // ids with their messages; the answer's tool calls are parsed from its text.
  std::vector<TokenID> prepare(const std::vector<ChatMessage>& messages,
                               const std::optional<std::vector<nlohmann::json>>& tools) override;
  std::unique_ptr<ChatGeneration> generate(const std::vector<TokenID>& prompt,
                                           const GenerationParameters& parameters) override;
  std::int64_t tokenCount(const std::string& text) const override;
  std::int64_t outputRoom(std::int64_t promptTokens, std::int64_t requested) const override {
    return model_->outputRoom(promptTokens, requested);
  }
  std::optional<EngineMemoryFigures> memoryFigures() const override { return model_->memoryFigures(); }

  EngineModel& model() { return *model_; }
  // The engine model itself: the form both chat paths keep resident.
  const std::shared_ptr<EngineModel>& sharedModel() const { return model_; }

 private:
  std::shared_ptr<EngineModel> model_;
};

// The messages as the engine's chat turns, and the tools as the JSON array
// the template gets (empty for none).
std::vector<ChatTurn> chatTurns(const std::vector<ChatMessage>& messages);
std::string toolsJSON(const std::optional<std::vector<nlohmann::json>>& tools);

// The engine's sampling settings for these parameters.
Sampling engineSampling(const GenerationParameters& parameters);

}  // namespace tolvane::lm
