#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/template/render_options.h"

namespace nerrin {

// A tool call an assistant turn made, as the template sees it:
// {"id", "type": "function", "function": {"name", "arguments"}}, the id only
// when there is one and the arguments as the object they hold.
struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments_json;  // a JSON object
};

// One turn of a conversation as the template sees it.
struct ChatMessage {
  std::string role;
  std::string content;
  bool has_image = false;  // content becomes [{"type": "image"}, {"type": "text", "text": content}]
  std::vector<ChatToolCall> tool_calls;  // the message's "tool_calls", when not empty
  std::string tool_call_id;              // the message's "tool_call_id", when not empty
  int image_count = 1;                   // image parts of a has_image message, all before the text
};

// The variables a render adds beside the messages.
struct ChatTemplateContext {
  bool add_generation_prompt = false;
  std::string bos_token;
  std::string eos_token;
  std::map<std::string, std::string> extra_strings;
  std::map<std::string, bool> extra_flags;
  // The "tools" variable: a JSON array of tool definitions; empty leaves it none.
  std::string tools_json;
};

// A parsed chat template: parse once, render any number of times.
class ChatTemplate {
 public:
  struct Impl;

  explicit ChatTemplate(std::unique_ptr<Impl> impl);
  ChatTemplate(ChatTemplate&& other) noexcept;
  ChatTemplate& operator=(ChatTemplate&& other) noexcept;
  ChatTemplate(const ChatTemplate&) = delete;
  ChatTemplate& operator=(const ChatTemplate&) = delete;
  ~ChatTemplate();

  // Fails with "nerrin: chat template line <n>: ..." on a syntax error.
  static ChatTemplate parse(std::string_view text);

  std::string render(const std::vector<ChatMessage>& messages, const ChatTemplateContext& context) const;
  // The same with an injected clock and a chosen budget.
  std::string render(const std::vector<ChatMessage>& messages, const ChatTemplateContext& context,
                     const RenderOptions& options) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads the template of a model directory ("chat_template.jinja", else the
// "chat_template" of "tokenizer_config.json") and, when context is not null,
// its begin and end tokens.
ChatTemplate load_chat_template(const std::string& dir, ChatTemplateContext* context);
// The same from the texts of those two files, none for a file that is absent;
// `dir` names the directory in errors.
ChatTemplate load_chat_template(const std::optional<std::string>& tokenizer_config,
                                const std::optional<std::string>& template_file, const std::string& dir,
                                ChatTemplateContext* context);

}  // namespace nerrin
