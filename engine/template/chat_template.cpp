/*
 * Parses a chat template into a Program and renders conversations with it. Parsing prepares the
 * text, lexes it and lets the parser fill the Program held by the Impl. Each render turns the
 * messages, tools and context into template values, puts them into a new root Scope and executes
 * the program body into one string. The Program is only read while rendering, so one parsed
 * template serves many renders. Strings from the caller pass a UTF-8 check on their way in, and a
 * bad one fails before the template starts.
 */
#include "engine/template/chat_template.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/error.h"
#include "engine/core/json.h"
#include "engine/template/lexer.h"
#include "engine/template/parser.h"
#include "engine/template/renderer.h"
#include "engine/template/syntax_error.h"
#include "engine/text/unicode.h"

namespace nerrin {

// Defined here so that the header needs no parser types. Whatever destroys or moves the Impl must
// therefore stay in this file, below this definition.
struct ChatTemplate::Impl {
  Program program;
};

namespace {

// A caller string as a template value, refused unless it is valid UTF-8.
Value input_string(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    // The bound keeps the eight-byte read inside the text; a shorter tail goes byte by byte.
    if (at + 8 <= text.size()) {  // eight ASCII bytes at a time
      std::uint64_t word;
      // memcpy allows a read from any alignment.
      std::memcpy(&word, text.data() + at, 8);
      // The mask tests the top bit of each byte, so byte order does not matter. For seven ASCII
      // bytes followed by a two-byte character, the word test fails, the loop steps singly to
      // offset 7, and the sequence length then moves it to 9.
      if ((word & 0x8080808080808080ull) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = unicode::utf8_sequence_length(text, at);
    if (length == 0) fail("nerrin: chat template input is not valid UTF-8");
    at += length;
  }
  return str_value(text);
}

// A name the program does not know has a negative id and its value is dropped. The value is
// already built by then, so malformed tools or invalid UTF-8 fail even when the template never
// reads the variable.
void set_root_variable(const Program& program, Scope& root, std::string_view name, Value value) {
  const std::int32_t id = program.lookup(name);
  if (id >= 0) root.set(id, std::move(value));
}

// A JSON value given by the caller (tools, call arguments) as a template
// value: whole numbers below 2^53 in size become integers, as a template
// printing them expects.
Value json_value(const Json& json) {
  switch (json.kind) {
    case Json::Kind::Null: return Value::none();
    case Json::Kind::Bool: return Value::boolean(json.boolean);
    case Json::Kind::Number:
      // 3.0 becomes the integer 3, while 2.5 and 2^53 itself stay real. The bound also keeps the
      // cast within the range of int64, and infinity fails it.
      if (std::nearbyint(json.number) == json.number && std::fabs(json.number) < 9007199254740992.0)
        return Value::integer(static_cast<std::int64_t>(json.number));
      return Value::real(json.number);
    case Json::Kind::String: return input_string(json.string);
    case Json::Kind::Array: {
      std::vector<Value> items;
      items.reserve(json.array.size());
      for (const Json& item : json.array) items.push_back(json_value(item));
      return list_value(std::move(items), Flavor::List);
    }
    case Json::Kind::Object: {
      std::vector<std::pair<Value, Value>> items;
      items.reserve(json.object.size());
      // In the document's order, as the template's tojson writes it back.
      if (json.keys_in_order.size() == json.object.size()) {
        // Equal sizes are checked first because at() throws for a key the object lacks. Otherwise
        // the members come in the container's own order.
        for (const std::string& key : json.keys_in_order) {
          items.emplace_back(input_string(key), json_value(json.object.at(key)));
        }
      } else {
        for (const auto& [key, item] : json.object) items.emplace_back(input_string(key), json_value(item));
      }
      return dict_value(std::move(items));
    }
  }
  return Value::none();
}

Value tool_call_value(const ChatToolCall& call) {
  // Arguments arrive as JSON text and are parsed so that the template sees a mapping it can walk
  // or print. Empty text counts as an object without members.
  const Json arguments = Json::parse(call.arguments_json.empty() ? std::string_view("{}") : call.arguments_json);
  if (arguments.kind != Json::Kind::Object) fail("nerrin: a tool call's arguments must be a JSON object");
  Value function = dict_value({{str_value("name"), input_string(call.name)}, {str_value("arguments"), json_value(arguments)}});
  std::vector<std::pair<Value, Value>> items;
  // The key is left out rather than set to an empty string, so a template can test whether it is
  // defined.
  if (!call.id.empty()) items.emplace_back(str_value("id"), input_string(call.id));
  items.emplace_back(str_value("type"), str_value("function"));
  items.emplace_back(str_value("function"), std::move(function));
  return dict_value(std::move(items));
}

// Builds the dict for one turn. Content stays a plain string unless the message has an image; then
// it is a list of parts, which a template can tell apart with "is string".
Value message_value(const Program& program, const ChatMessage& message) {
  Value content = input_string(message.content);
  const Value role = input_string(message.role);
  const SharedText type = std::make_shared<const std::string>("type");
  if (message.has_image) {
    std::vector<Value> parts;
    // A has_image message gets at least one image part even if image_count is zero or negative. A
    // count of 3 gives three image parts and then the text part, four in all.
    for (int i = 0; i < std::max(1, message.image_count); ++i)
      parts.push_back(dict_value({{shared_str(type), str_value("image")}}));
    parts.push_back(dict_value({{shared_str(type), str_value("text")}, {str_value("text"), std::move(content)}}));
    content = list_value(std::move(parts), Flavor::List);
  }
  std::vector<std::pair<Value, Value>> items{{shared_str(program.role), role},
                                              {shared_str(program.content), std::move(content)}};
  if (!message.tool_calls.empty()) {
    std::vector<Value> calls;
    calls.reserve(message.tool_calls.size());
    for (const ChatToolCall& call : message.tool_calls) calls.push_back(tool_call_value(call));
    items.emplace_back(str_value("tool_calls"), list_value(std::move(calls), Flavor::List));
  }
  if (!message.tool_call_id.empty()) items.emplace_back(str_value("tool_call_id"), input_string(message.tool_call_id));
  return dict_value(std::move(items));
}

Value tools_value(const std::string& tools_json) {
  // None counts as false, so a template's "if tools" skips its tools section or falls back to its
  // own list.
  if (tools_json.empty()) return Value::none();
  const Json tools = Json::parse(tools_json);
  if (tools.kind != Json::Kind::Array) fail("nerrin: the tools must be a JSON array");
  return json_value(tools);
}

}  // namespace

ChatTemplate::ChatTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr can delete an Impl only where
// the type is complete.
ChatTemplate::ChatTemplate(ChatTemplate&& other) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&& other) noexcept = default;
ChatTemplate::~ChatTemplate() = default;

ChatTemplate ChatTemplate::parse(std::string_view text) {
  std::string prepared = prepare_template_text(text);
  // The Program is on the heap before the parser gets its address, so handing the Impl over to the
  // ChatTemplate does not move it.
  auto impl = std::make_unique<Impl>();
  Lexer lexer(std::move(prepared));
  Parser parser(lexer.run(), &impl->program);
  parser.parse_program();
  return ChatTemplate(std::move(impl));
}

std::string ChatTemplate::render(const std::vector<ChatMessage>& messages, const ChatTemplateContext& context) const {
  return render(messages, context, RenderOptions{});
}

std::string ChatTemplate::render(const std::vector<ChatMessage>& messages, const ChatTemplateContext& context,
                                 const RenderOptions& options) const {
  // A move leaves impl_ null, and without this check the next line would dereference it.
  if (!impl_) fail("nerrin: chat template was moved from");
  const Program& program = impl_->program;
  // A new scope for each render keeps variables set by the template from reaching the next one.
  auto root = std::make_shared<Scope>();
  std::vector<Value> list;
  list.reserve(messages.size());
  for (const ChatMessage& message : messages) list.push_back(message_value(program, message));
  set_root_variable(program, *root, "messages", list_value(std::move(list), Flavor::List));
  set_root_variable(program, *root, "tools", tools_value(context.tools_json));
  set_root_variable(program, *root, "documents", Value::none());
  set_root_variable(program, *root, "add_generation_prompt", Value::boolean(context.add_generation_prompt));
  // An empty token leaves the variable unset, not set to an empty string.
  if (!context.bos_token.empty()) set_root_variable(program, *root, "bos_token", input_string(context.bos_token));
  if (!context.eos_token.empty()) set_root_variable(program, *root, "eos_token", input_string(context.eos_token));
  for (const auto& [name, text] : context.extra_strings) set_root_variable(program, *root, name, input_string(text));
  for (const auto& [name, flag] : context.extra_flags) set_root_variable(program, *root, name, Value::boolean(flag));
  // Made after the variables: the inputs are not counted against the render's budget.
  Renderer renderer(program, options);
  std::string out;
  try {
    renderer.exec(program.body, root, out);
  } catch (const RuntimeFailure& failure) {
    // The failure carries the message and the renderer the line it had reached, which is why the
    // renderer is declared outside the try. A line below 1 is reported as 1.
    syntax_error(renderer.line < 1 ? 1 : renderer.line, failure.message);
  }
  return out;
}

}  // namespace nerrin
