// What the chat worker needs of a loaded language model: prompt preparation
// through the chat template and a generation that streams events (text
// chunks, parsed tool calls, one completion record). The engine runtime and
// the tests' scripted runtime both provide it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "compute-service/LanguageModel/model_resource_profile.h"
#include "compute-service/LanguageModel/runtime.h"
#include "app/Execution/chat_tool_calls.h"
#include "app/Execution/chat_sampling_params.h"

namespace tolvane::lm {

struct GenerationEvent {
  enum class Kind { text, toolCall, completion };
  Kind kind = Kind::text;
  std::string text;  // text
  ToolCall call;     // toolCall
  // completion
  std::int64_t promptTokens = 0;
  std::int64_t generationTokens = 0;
  std::string stopReason;  // "stop", "length" or "cancelled"
};

class ChatGeneration {
 public:
  virtual ~ChatGeneration() = default;
  // The next event; nothing once the stream has ended.
  virtual std::optional<GenerationEvent> next() = 0;
};

// A loaded chat model: what the resident model store keeps for "mlx_llm".
// Used by one job at a time.
class ChatModelContainer {
 public:
  virtual ~ChatModelContainer() = default;
  // Renders the messages (and tools) through the chat template with thinking
  // off and tokenizes the result.
  virtual std::vector<TokenID> prepare(const std::vector<ChatMessage>& messages,
                                       const std::optional<std::vector<nlohmann::json>>& tools) = 0;
  // Runs the prompt through the model and streams the answer.
  virtual std::unique_ptr<ChatGeneration> generate(const std::vector<TokenID>& prompt,
                                                   const GenerationParameters& parameters) = 0;
  virtual std::int64_t tokenCount(const std::string& text) const = 0;
  // How many tokens a prompt of `promptTokens` leaves room for, `requested`
  // at most; throws when it leaves none. Unbounded by default.
  virtual std::int64_t outputRoom(std::int64_t promptTokens, std::int64_t requested) const { return requested; }
  // The runtime's own memory figures, when it knows them.
  virtual std::optional<EngineMemoryFigures> memoryFigures() const { return std::nullopt; }
  // Where the model runs ("cpu" or "metal"), for the result; "" when not told.
  virtual std::string backend() const { return {}; }
};

}  // namespace tolvane::lm
