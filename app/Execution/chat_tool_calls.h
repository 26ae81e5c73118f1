// Tool calls between the chat payload and the runtime: the runtime's default
// JSON tool-call markup ("<tool_call>{"name": ..., "arguments": {...}}</tool_call>")
// separated from the visible text, arguments decoded to plain JSON, and the
// OpenAI-style "tool_calls" objects of a chat-completion result.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tolvane::lm {

struct ToolCall {
  std::string id;
  std::string name;
  std::string argumentsJSON;  // a JSON object
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Separates tool-call markup from visible text.
class ToolCallProcessor {
 public:
  virtual ~ToolCallProcessor() = default;
  // The visible part of `chunk`, or nothing while markup is buffered.
  virtual std::optional<std::string> processChunk(std::string_view chunk) = 0;
  virtual const std::vector<ToolCall>& toolCalls() const = 0;
  // Flushes what is still buffered at the end of the stream.
  virtual std::string endOfStream() = 0;
};

// Arguments as given in a payload or by the model: an object, or a string
// holding one; any other string becomes {"_raw": text}, anything else {}.
nlohmann::json decodeToolArguments(const nlohmann::json* value);
// A number that is whole and below 9e15 in size becomes an integer.
nlohmann::json sendableJSON(const nlohmann::json& value);
// Compact JSON with sorted keys; "{}" when the map cannot be written.
std::string argumentsJSONString(const nlohmann::json& arguments);

// {"id", "type": "function", "function": {"name", "arguments"}} per call; a call
// without its own id gets "call_" + the first 24 characters of the task id
// without hyphens + "_" + its index.
nlohmann::json openAIToolCalls(const std::vector<ToolCall>& calls, std::string_view taskId);

// One turn of the conversation for the chat template, with the tool calls an
// assistant turn made or the call id a tool turn answers.
struct ChatMessage {
  std::string role;  // "user", "assistant", "system" or "tool"
  std::string content;
  std::vector<ToolCall> toolCalls;
  std::optional<std::string> toolCallID;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

inline constexpr const char* kNoMessagesOrPromptMessage =
    "mlx_llm requires 'messages' ([{role, content}]) or 'prompt' (string) in the payload";

class ChatPayloadError : public std::runtime_error {
 public:
  ChatPayloadError() : std::runtime_error(kNoMessagesOrPromptMessage) {}
};

// The payload's "messages" (or its "prompt") as chat messages; never empty.
std::vector<ChatMessage> chatMessages(const nlohmann::json& payload);
// The payload's tool definitions with a named function; nothing when none qualify.
std::optional<std::vector<nlohmann::json>> toolSpecs(const nlohmann::json& payload);

// Recognises the default JSON tool-call markup in streamed text. Markup that
// does not hold a call (bad JSON, no name) is shown as text.
std::unique_ptr<ToolCallProcessor> makeJsonToolCallProcessor();

}  // namespace tolvane::lm
