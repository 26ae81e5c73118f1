/*
 * Converts tool calls and chat turns between JSON payloads, streamed model text and the program's
 * own structs. Streamed text passes through a buffering processor that cuts out tagged calls and
 * returns the rest; payload messages are read into chat turns, with a plain prompt as the
 * fallback. Both paths send call arguments through decodeToolArguments and argumentsJSONString, so
 * they are stored in the same form whichever way they came. A call stored without an id gets one
 * when openAIToolCalls writes the result list.
 */
#include "app/Execution/chat_tool_calls.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/unicode/unicode.h"

namespace tolvane::lm {
namespace {

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";

// Length of the longest suffix of `text` that is a proper prefix of `tag`.
std::size_t partialTagSuffix(std::string_view text, std::string_view tag) {
  // Tries the longest candidate first, and stops one short of the whole tag because the caller has
  // already searched for that. "Let me <tool" against the opening tag gives 5. The tag must not be
  // empty, or size() - 1 would wrap around.
  for (std::size_t l = std::min(text.size(), tag.size() - 1); l > 0; --l)
    if (text.substr(text.size() - l) == tag.substr(0, l)) return l;
  return 0;
}

class JsonToolCallProcessor final : public ToolCallProcessor {
 public:
  std::optional<std::string> processChunk(std::string_view chunk) override {
    buffer_ += chunk;
    std::string visible;
    // Each full pass consumes one tagged section, so a single chunk may hold several calls with
    // text between them.
    for (;;) {
      if (!inside_) {
        const std::size_t open = buffer_.find(kOpen);
        if (open == std::string::npos) {
          // The end of the buffer may be the start of a tag whose remainder comes in the next
          // chunk. Those characters are held back, since text once returned cannot be withdrawn.
          const std::size_t keep = partialTagSuffix(buffer_, kOpen);
          visible += buffer_.substr(0, buffer_.size() - keep);
          buffer_.erase(0, buffer_.size() - keep);
          break;
        }
        visible += buffer_.substr(0, open);
        // From here the buffer holds only the body; the opening tag is gone and must be put back
        // wherever the body is shown as text.
        buffer_.erase(0, open + kOpen.size());
        inside_ = true;
      }
      const std::size_t close = buffer_.find(kClose);
      // The body stays buffered and inside_ stays true, so the next chunk resumes the search for
      // the closing tag.
      if (close == std::string::npos) break;
      const std::string body = buffer_.substr(0, close);
      buffer_.erase(0, close + kClose.size());
      inside_ = false;
      // A rejected body goes back between its tags at the place where it stood, keeping the order
      // of the visible text.
      if (!takeCall(body)) visible += std::string(kOpen) + body + std::string(kClose);
    }
    if (visible.empty()) return std::nullopt;
    return visible;
  }

  const std::vector<ToolCall>& toolCalls() const override { return calls_; }

  std::string endOfStream() override {
    // An unclosed section is returned as text and is not tried as a call, even if its JSON is
    // complete. Outside a section the rest can only be a held-back tag start such as "<tool".
    std::string rest = inside_ ? std::string(kOpen) + buffer_ : buffer_;
    // Only the stream state is reset; calls already collected remain available from toolCalls().
    buffer_.clear();
    inside_ = false;
    return rest;
  }

 private:
  bool takeCall(const std::string& body) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next check.
    const nlohmann::json call = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!call.is_object()) return false;
    const auto name = call.find("name");
    if (name == call.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
    const auto arguments = call.find("arguments");
    ToolCall out;
    out.name = name->get<std::string>();
    // The id is left empty, as the markup's own id is not read. Missing arguments are passed as a
    // null pointer and become "{}".
    out.argumentsJSON = argumentsJSONString(decodeToolArguments(arguments == call.end() ? nullptr : &*arguments));
    calls_.push_back(std::move(out));
    return true;
  }

  std::string buffer_;
  bool inside_ = false;
  std::vector<ToolCall> calls_;
};

}  // namespace

nlohmann::json sendableJSON(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Below 9e15, which is under 2^53, whole doubles convert exactly: 3.0 becomes 3, while 2.5 and
    // 1e16 stay doubles. Infinity passes the rounding test but fails the size test.
    if (std::round(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
    return d;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& v : value) out.push_back(sendableJSON(v));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = sendableJSON(v);
    return out;
  }
  return value;
}

nlohmann::json decodeToolArguments(const nlohmann::json* value) {
  if (value != nullptr && value->is_object()) return sendableJSON(*value);
  if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    const std::string& text = value->get_ref<const std::string&>();
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Valid JSON of another kind is not enough: the string "[1,2]" ends up under "_raw" as its
    // original text.
    if (parsed.is_object()) return sendableJSON(parsed);
    return nlohmann::json{{"_raw", text}};
  }
  return nlohmann::json::object();
}

std::string argumentsJSONString(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return "{}";
  // Strict mode throws on invalid UTF-8 in a key or value, so one bad string replaces the whole
  // set of arguments with "{}".
  try {
    // Keys of nlohmann's object are kept sorted; strict UTF-8 refuses bad text.
    return arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

nlohmann::json openAIToolCalls(const std::vector<ToolCall>& calls, std::string_view taskId) {
  std::string compact;
  for (const char c : taskId)
    if (c != '-') compact += c;
  // Hyphens are dropped before the cut, so they do not count towards the 24 characters.
  const std::string prefix = unicode::truncateGraphemes(compact, 24);
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // The index counts all calls, including those with their own id, so made-up ids differ within
    // one list.
    const std::string id = call.id.empty() ? "call_" + prefix + "_" + std::to_string(i) : call.id;
    out.push_back({{"id", id},
                   {"type", "function"},
                   {"function", {{"name", call.name}, {"arguments", call.argumentsJSON}}}});
  }
  return out;
}

namespace {

bool isArrayOfObjects(const nlohmann::json& value) {
  // True for an empty array, while a single element of another kind rejects the whole list.
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_object(); });
}

// The pointer refers into the given object and is valid only as long as that object lives
// unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::vector<ToolCall> parseToolCalls(const nlohmann::json& message) {
  std::vector<ToolCall> calls;
  const nlohmann::json* list = member(message, "tool_calls");
  if (list == nullptr || !isArrayOfObjects(*list)) return calls;
  for (const nlohmann::json& element : *list) {
    const nlohmann::json* function = member(element, "function");
    // A call without a usable function or name is left out alone; the remaining calls are still
    // read.
    if (function == nullptr || !function->is_object()) continue;
    const nlohmann::json* name = member(*function, "name");
    if (name == nullptr || !name->is_string()) continue;
    ToolCall call;
    call.name = name->get<std::string>();
    call.argumentsJSON = argumentsJSONString(decodeToolArguments(member(*function, "arguments")));
    if (const nlohmann::json* id = member(element, "id"); id != nullptr && id->is_string()) call.id = id->get<std::string>();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

std::vector<ChatMessage> chatMessages(const nlohmann::json& payload) {
  std::vector<ChatMessage> out;
  const nlohmann::json* messages = payload.is_object() ? member(payload, "messages") : nullptr;
  if (messages != nullptr && isArrayOfObjects(*messages)) {
    for (const nlohmann::json& m : *messages) {
      const nlohmann::json* content = member(m, "content");
      const nlohmann::json* role = member(m, "role");
      ChatMessage message;
      message.content = content != nullptr && content->is_string() ? content->get<std::string>() : "";
      message.toolCalls = parseToolCalls(m);
      std::string lowered = role != nullptr && role->is_string() ? role->get<std::string>() : "user";
      // The lambda takes unsigned char because std::tolower is undefined for negative char values,
      // which UTF-8 bytes can be.
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Content that is not a string counts as empty here. A tool turn is kept even when empty,
      // since it still answers a call.
      if (message.content.empty() && message.toolCalls.empty() && lowered != "tool") continue;
      if (lowered == "system" || lowered == "assistant" || lowered == "tool") {
        message.role = lowered;
      } else {
        // Other roles, such as "developer", are treated as user turns.
        message.role = "user";
      }
      if (message.role != "assistant") message.toolCalls.clear();
      if (message.role == "tool")
        if (const nlohmann::json* id = member(m, "tool_call_id"); id != nullptr && id->is_string())
          message.toolCallID = id->get<std::string>();
      out.push_back(std::move(message));
    }
  }
  // The prompt is consulted only if no message survived, including when "messages" was rejected as
  // a whole.
  if (!out.empty()) return out;
  const nlohmann::json* prompt = payload.is_object() ? member(payload, "prompt") : nullptr;
  // Trimming only decides whether there is any text; the prompt itself is passed on with its
  // spaces.
  if (prompt != nullptr && prompt->is_string() && !unicode::trimWhitespace(prompt->get_ref<const std::string&>()).empty())
    return {ChatMessage{"user", prompt->get<std::string>(), {}, std::nullopt}};
  throw ChatPayloadError();
}

std::optional<std::vector<nlohmann::json>> toolSpecs(const nlohmann::json& payload) {
  const nlohmann::json* tools = payload.is_object() ? member(payload, "tools") : nullptr;
  if (tools == nullptr || !isArrayOfObjects(*tools)) return std::nullopt;
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& tool : *tools) {
    const nlohmann::json* function = member(tool, "function");
    if (function == nullptr || !function->is_object()) continue;
    const nlohmann::json* name = member(*function, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    // The whole entry is copied, not just its function, with whole-number doubles turned into
    // integers.
    out.push_back(sendableJSON(tool));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::unique_ptr<ToolCallProcessor> makeJsonToolCallProcessor() { return std::make_unique<JsonToolCallProcessor>(); }

}  // namespace tolvane::lm
